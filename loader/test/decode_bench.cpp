// Host decode speed of the loader's decoder driver: decodes an LZMA-alone
// file REPEAT times into one buffer and prints MB/s of output.
//   loader_decode_bench STREAM [REPEAT]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "kernel_decode.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s STREAM [REPEAT]\n", argv[0]);
        return 2;
    }
    // Without REPEAT the stream is decoded three times.
    int repeat = argc > 2 ? std::atoi(argv[2]) : 3;
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<uint8_t> s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The header is a properties byte, four bytes of dictionary size and eight of output size.
    // Properties are (pb * 5 + lp) * 9 + lc, so 224 is the largest valid value; 0x5D (93) gives lc
    // 3, lp 0, pb 2.
    if (s.size() < 13 || s[0] >= 225) {
        std::fprintf(stderr, "%s: not an LZMA-alone stream\n", argv[1]);
        return 1;
    }
    unsigned props = s[0], lc = props % 9, lp = props / 9 % 5, pb = props / 45;
    // Without the cast, a top byte of 0x80 or more would be shifted into the sign bit of an int.
    uint32_t size = s[5] | s[6] << 8 | s[7] << 16 | static_cast<uint32_t>(s[8]) << 24;
    std::vector<uint8_t> out(size);
    std::vector<uint32_t> probs(KERNEL_DECODE_PROBS(lc, lp));
    double best = 1e30;
    for (int i = 0; i < repeat; i++) {
        auto t0 = std::chrono::steady_clock::now();
        size_t written = 0;
        // An end marker can stop a decode early with success, so the written count is checked too.
        if (!kernel_decode(out.data(), out.size(), s.data() + 13, s.size() - 13, lc, lp, pb, probs.data(), 0,
                           &written) || written != size) {
            std::fprintf(stderr, "decode failed\n");
            return 1;
        }
        double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (t < best)
            best = t;
    }
    std::printf("%.3f s %.1f MB/s\n", best, size / best / 1e6);
    return 0;
}
