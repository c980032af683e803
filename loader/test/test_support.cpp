/*
 * Supplies the decoder tests with input in two ways: real streams, made by running xz on a file in
 * a temporary directory, and small streams coded symbol by symbol. In the symbol encoder each
 * symbol is split into bits, every bit narrows a range under an adaptive probability, and settled
 * bytes move to the output. The encoder's position, state and probabilities carry over from symbol
 * to symbol, so calls must follow stream order and finish comes last. Its output has no header;
 * the caller puts one with the same properties in front.
 */
#include "test_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#ifndef LOADER_XZ
// A bare name, which execvp looks up in PATH.
#define LOADER_XZ "xz"
#endif

std::string make_temp_dir()
{
    const char *base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The string must be writable, as mkdtemp replaces the X
    // characters in place.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/loader-test.XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    return tmpl;
}

void remove_tree(const std::string &dir)
{
    run_command({"rm", "-rf", "--", dir});
}

bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const bytes &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

// Returns the exit code, 128 plus the signal number if a signal ended the command (137 for signal
// 9), or -1 if pipe, fork or waitpid failed. Standard output and error are both appended to
// output; when it is null the command shares the caller's.
int run_command(const std::vector<std::string> &argv, std::string *output)
{
    int pipefd[2] = {-1, -1};
    if (output && pipe(pipefd) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (output) {
            dup2(pipefd[1], 1);
            dup2(pipefd[1], 2);
            close(pipefd[0]);
            close(pipefd[1]);
        }
        // A command that reads its standard input gets end of file instead of waiting for a
        // terminal.
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0)
            dup2(null_fd, 0);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit leaves the exit handlers and buffered output
        // copied from the parent alone.
        _exit(127);
    }
    if (output) {
        // While the parent held this end open, the read loop would never see end of file.
        close(pipefd[1]);
        char buf[4096];
        ssize_t n;
        // The pipe is drained before waiting, because a child blocked on a full pipe would never
        // exit.
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                output->append(buf, static_cast<size_t>(n));
        close(pipefd[0]);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

uint32_t fnv1a(const bytes &data)
{
    uint32_t h = 2166136261u;
    for (uint8_t b : data)
        h = (h ^ b) * 16777619u;
    return h;
}

bytes random_bytes(size_t count, uint32_t seed)
{
    bytes out(count);
    // A xorshift state of zero would stay zero for ever, so seed 0 gives the same bytes as seed 1.
    uint32_t x = seed ? seed : 1;
    for (size_t i = 0; i < count; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x >> 11);
    }
    return out;
}

bytes lzma_header(uint8_t properties, uint32_t dictionary, uint64_t size)
{
    bytes h(13);
    h[0] = properties;
    for (int i = 0; i < 4; i++)
        h[1 + i] = static_cast<uint8_t>(dictionary >> (8 * i));
    for (int i = 0; i < 8; i++)
        h[5 + i] = static_cast<uint8_t>(size >> (8 * i));
    return h;
}

// Compresses data with xz and puts size into the header in place of the one xz wrote, leaving the
// compressed data as it is. Throws with xz's own messages if no usable file results.
bytes xz_lzma(const bytes &data, const std::vector<std::string> &options, uint64_t size)
{
    std::string dir = make_temp_dir();
    write_file(dir + "/in", data);
    std::vector<std::string> argv = {LOADER_XZ, "--format=lzma", "--keep"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("--");
    argv.push_back(dir + "/in");
    std::string log;
    int rc = run_command(argv, &log);
    // xz names its result by adding .lzma; it is read before the directory goes.
    bytes out = rc == 0 ? read_file(dir + "/in.lzma") : bytes();
    remove_tree(dir);
    if (out.size() < 13)
        throw std::runtime_error("xz failed: " + log);
    for (int i = 0; i < 8; i++)
        out[5 + i] = static_cast<uint8_t>(size >> (8 * i));
    return out;
}

// Model layout of the decoder's probability table.
namespace {
// Offsets into one table: 192 is 12 states times 16 position states, and the literal contexts
// start at 1846 and run to its end.
constexpr unsigned kIsMatch = 0, kIsRep = 192, kIsRepG0 = 204, kIsRep0Long = 240, kPosSlot = 432,
                   kLenCoder = 818, kLiteral = 1846;
constexpr unsigned kLenChoice = 0, kLenLow = 2;
} // namespace

// A probability of 1024 out of 2048 makes both bit values equally likely, as the decoder also
// assumes at its start.
lzma_symbol_encoder::lzma_symbol_encoder(unsigned lc, unsigned lp, unsigned pb)
    : lc_(lc), lp_(lp), pb_(pb), probs_(kLiteral + (0x300u << (lc + lp)), 1024)
{
}

// Holds bytes back until no carry can change them. With 0x12 and one 0xFF pending, a carry turns
// them into 0x13 and 0x00. If the top byte is 0xFF and no carry has come, it is only counted.
void lzma_symbol_encoder::shift_low()
{
    if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
        uint8_t carry = static_cast<uint8_t>(low_ >> 32);
        uint8_t temp = cache_;
        do {
            out_.push_back(static_cast<uint8_t>(temp + carry));
            temp = 0xFF;
        } while (--cache_size_ != 0);
        cache_ = static_cast<uint8_t>(low_ >> 24);
    }
    cache_size_++;
    low_ = (low_ & 0x00FFFFFFu) << 8;
}

void lzma_symbol_encoder::bit(uint16_t &prob, unsigned b)
{
    // At probability 1024 and range 0xFFFFFFFF the bound is 0x7FFFFC00. A 0 then raises the
    // probability to 1056, a 1 lowers it to 992.
    uint32_t bound = (range_ >> 11) * prob;
    if (b == 0) {
        range_ = bound;
        prob = static_cast<uint16_t>(prob + ((2048 - prob) >> 5));
    } else {
        low_ += bound;
        range_ -= bound;
        prob = static_cast<uint16_t>(prob - (prob >> 5));
    }
    while (range_ < (1u << 24)) {
        range_ <<= 8;
        shift_low();
    }
}

// Codes the byte without reference to a match byte, which is LZMA's form for states below 7, so
// literals belong before any match or repeat.
void lzma_symbol_encoder::literal(uint8_t byte)
{
    unsigned pos_state = pos_ & ((1u << pb_) - 1);
    bit(probs_[kIsMatch + (state_ << 4) + pos_state], 0);
    // Low position bits sit above the top lc bits of the previous byte: with lc 3 and lp 0, 'a'
    // (0x61) selects context 3.
    unsigned ctx = ((pos_ & ((1u << lp_) - 1)) << lc_) + (prev_ >> (8 - lc_));
    uint16_t *lit = &probs_[kLiteral + 0x300u * ctx];
    unsigned symbol = 1;
    for (int i = 7; i >= 0; i--) {
        unsigned b = (byte >> i) & 1;
        bit(lit[symbol], b);
        symbol = symbol * 2 + b;
    }
    state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
    prev_ = byte;
    pos_++;
}

// The index must be below 4, since larger distances need extra bits that are not coded here.
void lzma_symbol_encoder::short_match(unsigned distance_index)
{
    unsigned pos_state = pos_ & ((1u << pb_) - 1);
    bit(probs_[kIsMatch + (state_ << 4) + pos_state], 1);
    bit(probs_[kIsRep + state_], 0);
    // Length 2: choice 0, low tree symbol 0.
    bit(probs_[kLenCoder + kLenChoice], 0);
    uint16_t *low = &probs_[kLenCoder + kLenLow + (pos_state << 3)];
    for (unsigned m = 1, i = 0; i < 3; i++) {
        bit(low[m], 0);
        m = m * 2;
    }
    // Slot below 4 is the distance itself; length 2 uses slot table 0.
    uint16_t *slot = &probs_[kPosSlot];
    for (unsigned m = 1, i = 0; i < 6; i++) {
        unsigned b = (distance_index >> (5 - i)) & 1;
        bit(slot[m], b);
        m = m * 2 + b;
    }
    state_ = state_ < 7 ? 7 : 10;
    pos_ += 2;
}

// Repeats one byte at the latest distance.
void lzma_symbol_encoder::short_rep()
{
    unsigned pos_state = pos_ & ((1u << pb_) - 1);
    bit(probs_[kIsMatch + (state_ << 4) + pos_state], 1);
    bit(probs_[kIsRep + state_], 1);
    bit(probs_[kIsRepG0 + state_], 0);
    bit(probs_[kIsRep0Long + (state_ << 4) + pos_state], 0);
    state_ = state_ < 7 ? 9 : 11;
    pos_++;
}

// Five shifts push out the cached byte and all of low_. No end marker is added, so a decoder must
// stop at its output size.
bytes lzma_symbol_encoder::finish()
{
    for (int i = 0; i < 5; i++)
        shift_low();
    return out_;
}
