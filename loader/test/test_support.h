// Helpers of the loader tests: files in a private temporary directory, running
// a command, and a small LZMA encoder that writes streams xz never would
// (any lc/lp/pb, deliberately broken symbols).
#ifndef LOADER_TEST_SUPPORT_H
#define LOADER_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

std::string make_temp_dir();
void remove_tree(const std::string &dir);
bytes read_file(const std::string &path);
void write_file(const std::string &path, const bytes &data);
// Runs argv (no shell); returns the exit status, 128 + signal, or -1.
int run_command(const std::vector<std::string> &argv, std::string *output = nullptr);

uint32_t fnv1a(const bytes &data);
// Deterministic pseudo-random bytes.
bytes random_bytes(size_t count, uint32_t seed);

// An LZMA-alone stream through xz: header with the size field set to size.
bytes xz_lzma(const bytes &data, const std::vector<std::string> &options, uint64_t size);
bytes lzma_header(uint8_t properties, uint32_t dictionary, uint64_t size);

// Encodes LZMA symbols as the decoder reads them. Only the symbols the tests
// need: literals (in the literal states), a match of length 2 with a slot-coded
// distance below 4, and a one-byte repeat.
class lzma_symbol_encoder {
public:
    lzma_symbol_encoder(unsigned lc, unsigned lp, unsigned pb);
    void literal(uint8_t byte);
    void short_match(unsigned distance_index);
    void short_rep();
    bytes finish(); // LZMA data, without header
private:
    void bit(uint16_t &prob, unsigned b);
    void shift_low();
    unsigned lc_, lp_, pb_;
    std::vector<uint16_t> probs_;
    uint64_t low_ = 0;
    uint32_t range_ = 0xFFFFFFFFu;
    uint8_t cache_ = 0;
    uint64_t cache_size_ = 1;
    bytes out_;
    uint32_t pos_ = 0;
    uint8_t prev_ = 0;
    unsigned state_ = 0;
};

#endif
