// The decoder driver over real streams from xz and hand-made ones, against
// the results the hand-off relies on.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "LzmaDec.h"
#include "kernel_decode.h"
#include "test_support.h"

namespace {

// Properties byte, four bytes of dictionary size and eight bytes of output size; the range coder's
// data starts right after them.
constexpr size_t header = 13;
// Fills the output buffer before a decode, so bytes past the output size show whether the decoder
// wrote there.
constexpr uint8_t guard = 0xEE;

struct decoded {
    int ok;
    size_t written;
    bytes out; // dest_size bytes of output followed by guard bytes
};

// Takes lc, lp and pb from the stream's first byte but ignores the dictionary and output sizes in
// its header; the caller gives the output size. An input_size beyond the data is cut to what is
// there, so the default means the whole stream.
decoded decode(const bytes &stream, size_t dest_size, size_t input_size = SIZE_MAX, int must_end = 0)
{
    unsigned props = stream[0];
    unsigned lc = props % 9, lp = props / 9 % 5, pb = props / 45;
    std::vector<uint32_t> probs(KERNEL_DECODE_PROBS(lc, lp));
    decoded d;
    // The 64 extra bytes are real memory, so a small overrun can be detected by comparing them.
    d.out.assign(dest_size + 64, guard);
    size_t available = stream.size() - header;
    d.ok = kernel_decode(d.out.data(), dest_size, stream.data() + header,
                         input_size < available ? input_size : available, lc, lp, pb, probs.data(),
                         must_end, &d.written);
    return d;
}

// Random bytes do not compress by themselves, so the second copy of the block has to be coded as
// matches 65536 bytes back. With 200 KiB asked for, 128 KiB are the two blocks and the remaining
// 72 KiB are text; a size below 128 KiB cuts into the blocks and leaves no text.
bytes kernel_like(size_t size)
{
    // Text that compresses, with a random block repeated 64 KiB further on so
    // that matches reach far back.
    bytes data = random_bytes(64 * 1024, 7);
    data.insert(data.end(), data.begin(), data.end());
    std::string text;
    for (int i = 0; text.size() < size; i++)
        text += "mips instruction " + std::to_string(i % 97) + " ";
    data.insert(data.end(), text.begin(), text.end());
    data.resize(size);
    return data;
}

TEST(KernelDecode, OutcomesOfRealAndDamagedStreams)
{
    const bytes kernel = kernel_like(200 * 1024);
    const bytes stream = xz_lzma(kernel, {"--lzma1=preset=6,lc=1,lp=2,pb=2"}, kernel.size());

    // The range coder's first byte is zero in a valid stream; setting it must fail the decode
    // before any output.
    bytes first_byte_set = stream;
    first_byte_set[header] = 1;

    // One decode of a stream and what must come of it. For streams cut inside their data the exact
    // count of bytes written is left open.
    struct row {
        const char *name;
        bytes stream;
        size_t dest_size;
        size_t input_size;
        int must_end;
        int ok;
        size_t written; // SIZE_MAX: any
    };
    // Without must_end, filling the output is success even if the stream goes on: 1000 bytes of a
    // longer kernel are fine. With must_end, the end marker must be met as well, and an output of
    // exactly the kernel's size leaves it unread and fails. The range coder needs five bytes to
    // start, so an input of four yields nothing.
    const row rows[] = {
        {"exact size", stream, kernel.size(), SIZE_MAX, 0, 1, kernel.size()},
        // xz ends its streams with a marker: a larger output size stops there.
        {"end marker before the output size", stream, kernel.size() + 5000, SIZE_MAX, 0, 1, kernel.size()},
        {"smaller output size", stream, 1000, SIZE_MAX, 0, 1, 1000},
        {"output size 0", stream, 0, SIZE_MAX, 0, 1, 0},
        {"cut inside the data", stream, kernel.size(), (stream.size() - header) / 2, 0, 0, SIZE_MAX},
        {"cut in the range coder start", stream, kernel.size(), 4, 0, 0, 0},
        {"cut before the end marker", stream, kernel.size() + 5000, stream.size() - header - 3, 0, 0, SIZE_MAX},
        {"range coder first byte not zero", first_byte_set, kernel.size(), SIZE_MAX, 0, 0, 0},
        // A hard limit: the stream has to end within it.
        {"hard limit above the end marker", stream, kernel.size() + 1, SIZE_MAX, 1, 1, kernel.size()},
        {"hard limit reached", stream, kernel.size(), SIZE_MAX, 1, 0, kernel.size()},
        {"hard limit before the end", stream, kernel.size() - 1, SIZE_MAX, 1, 0, kernel.size() - 1},
    };
    for (const row &r : rows) {
        decoded d = decode(r.stream, r.dest_size, r.input_size, r.must_end);
        EXPECT_EQ(d.ok, r.ok) << r.name;
        if (r.written != SIZE_MAX) {
            EXPECT_EQ(d.written, r.written) << r.name;
        }
        EXPECT_LE(d.written, r.dest_size) << r.name;
        // Failed decodes are compared too: whatever was written before the fault must be a correct
        // beginning of the kernel.
        size_t n = d.written < kernel.size() ? d.written : kernel.size();
        EXPECT_TRUE(std::equal(d.out.begin(), d.out.begin() + n, kernel.begin())) << r.name;
        // An assertion rather than an expectation, so an overrun is reported once and not for each
        // guard byte.
        for (size_t i = r.dest_size; i < d.out.size(); i++)
            ASSERT_EQ(d.out[i], guard) << r.name << ": written past the output size";
    }
}

// The SDK's own one-call decoder trusts the header's dictionary size; a
// stream whose header understates it is refused there but must decode here.
TEST(KernelDecode, MatchesFartherThanTheHeaderDictionaryDecode)
{
    const bytes kernel = kernel_like(200 * 1024);
    bytes stream = xz_lzma(kernel, {"--lzma1=preset=6,dict=1MiB"}, kernel.size());
    // The dictionary size is little-endian, so 0x10 in its second byte makes 0x1000.
    for (int i = 0; i < 4; i++)
        stream[1 + i] = i == 1 ? 0x10 : 0; // 4096 bytes

    ISzAlloc alloc = {[](void *, size_t n) { return std::malloc(n); }, [](void *, void *p) { std::free(p); }};
    bytes sdk_out(kernel.size());
    // Both lengths are in and out parameters: capacity and input size before the call, amounts
    // produced and consumed after it.
    SizeT out_len = sdk_out.size(), in_len = stream.size() - header;
    ELzmaStatus status;
    SRes sdk = LzmaDecode(sdk_out.data(), &out_len, stream.data() + header, &in_len, stream.data(), 5,
                          LZMA_FINISH_ANY, &status, &alloc);
    // Guards the test's own premise. If the SDK accepted the stream, it would hold no match beyond
    // the stated dictionary and the decode below would prove nothing.
    ASSERT_EQ(sdk, SZ_ERROR_DATA) << "the sample must have matches beyond 4096 bytes";

    decoded d = decode(stream, kernel.size());
    EXPECT_EQ(d.ok, 1);
    EXPECT_EQ(d.written, kernel.size());
    EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), d.out.begin()));
}

TEST(KernelDecode, ReferencesBeforeTheFirstByteAreDataErrors)
{
    struct row {
        const char *name;
        int literals;
        bool rep; // one-byte repeat, else a match at distance index `literals`
    };
    // A distance index of n reaches n + 1 bytes back. Using the literal count as index therefore
    // always points one byte before the output's start: after one literal, index 1 means two bytes
    // back.
    const row rows[] = {
        {"match as the first symbol", 0, false},
        {"match one byte too far", 1, false},
        {"match three bytes too far", 3, false},
        {"one-byte repeat before any byte", 0, true},
    };
    for (const row &r : rows) {
        // These parameters must agree with the 0x5D in the header below, which stands for lc 3, lp
        // 0, pb 2.
        lzma_symbol_encoder enc(3, 0, 2);
        for (int i = 0; i < r.literals; i++)
            enc.literal(static_cast<uint8_t>('a' + i));
        if (r.rep)
            enc.short_rep();
        else
            enc.short_match(static_cast<unsigned>(r.literals));
        bytes stream = lzma_header(0x5D, 1 << 20, 64);
        bytes data = enc.finish();
        stream.insert(stream.end(), data.begin(), data.end());
        decoded d = decode(stream, 64);
        EXPECT_EQ(d.ok, 0) << r.name;
        // The literals ahead of the bad reference are kept and counted.
        EXPECT_EQ(d.written, static_cast<size_t>(r.literals)) << r.name;
    }

    // The same match one byte closer is fine: the encoder is right.
    lzma_symbol_encoder enc(3, 0, 2);
    enc.literal('a');
    enc.literal('b');
    // Index 1 is two bytes back, so the two-byte match copies "ab" after "ab".
    enc.short_match(1);
    bytes stream = lzma_header(0x5D, 0, 4);
    bytes data = enc.finish();
    stream.insert(stream.end(), data.begin(), data.end());
    decoded d = decode(stream, 4);
    EXPECT_EQ(d.ok, 1);
    EXPECT_EQ(std::string(d.out.begin(), d.out.begin() + 4), "abab");
}

TEST(KernelDecode, EveryPropertyCombinationDecodesLiterals)
{
    const bytes kernel = random_bytes(3000, 11);
    // As lc, lp, pb these are 0,0,0; 3,0,2; 1,2,2; 8,0,0 and 8,4,4, which covers both ends of each
    // parameter's range.
    for (unsigned props : {0u, 0x5Du, 0x6Du, 8u, 224u}) {
        unsigned lc = props % 9, lp = props / 9 % 5, pb = props / 45;
        lzma_symbol_encoder enc(lc, lp, pb);
        for (uint8_t b : kernel)
            enc.literal(b);
        bytes stream = lzma_header(static_cast<uint8_t>(props), 0, kernel.size());
        bytes data = enc.finish();
        stream.insert(stream.end(), data.begin(), data.end());
        decoded d = decode(stream, kernel.size());
        EXPECT_EQ(d.ok, 1) << props;
        EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), d.out.begin())) << props;
    }
    // The table is 1846 fixed entries plus 768 for each of the 2^(lc + lp) literal contexts: 1846
    // + 768 * 4096 = 3147574, and 1846 + 768 * 8 = 7990.
    EXPECT_EQ(KERNEL_DECODE_PROBS(8u, 4u), 3147574u);
    EXPECT_EQ(KERNEL_DECODE_PROBS(1u, 2u), 7990u);
}

} // namespace
