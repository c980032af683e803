// bootimg: the host half of the boot image build.
//   bootimg lzma-size STREAM SIZE   set the LZMA-alone header's size field
//   bootimg elf RAW OUT             wrap a linked raw image into the boot image
#include "boot_elf.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Loads a whole input file into memory, lets the boot_elf functions patch or wrap it, and writes
// the result through a temporary file. main picks one of two commands by name and argument count;
// lzma-size rewrites its input, while elf writes to a separate output. Errors go to stderr, with
// exit status 1 for a failed file or unfit data and 2 for a bad command line.
bool read_file(const char *path, std::vector<uint8_t> *data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "bootimg: cannot open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        std::fprintf(stderr, "bootimg: cannot read %s\n", path);
        return false;
    }
    return true;
}

// Written beside the target and renamed, so a failed run leaves no half file.
bool write_file(const char *path, const std::vector<uint8_t> &data)
{
    // The same directory keeps the rename within one file system, where it can replace the target
    // in one step.
    std::string tmp = std::string(path) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
        // Flushing first brings buffered write errors, such as a full disk, into the stream state
        // tested next. The enclosing block then closes the file before the rename.
        out.flush();
        if (!out) {
            std::fprintf(stderr, "bootimg: cannot write %s: %s\n", tmp.c_str(), std::strerror(errno));
            std::remove(tmp.c_str());
            return false;
        }
    }
    if (std::rename(tmp.c_str(), path) != 0) {
        std::fprintf(stderr, "bootimg: cannot rename %s to %s: %s\n", tmp.c_str(), path, std::strerror(errno));
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

int usage()
{
    std::fprintf(stderr, "usage: bootimg lzma-size STREAM SIZE\n       bootimg elf RAW OUT\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "lzma-size") == 0) {
        char *end = nullptr;
        // strtoull reports overflow through errno but does not clear it on success, so an old
        // value would look like an error.
        errno = 0;
        // Base 0 takes decimal, 0x for hexadecimal and a leading 0 for octal, so 010 means 8.
        unsigned long long size = std::strtoull(argv[3], &end, 0);
        // end == argv[3] means no digits were found, and *end != 0 catches trailing text such as
        // 12k. A leading minus is refused because strtoull would wrap -1 to the largest value.
        if (errno != 0 || end == argv[3] || *end != 0 || argv[3][0] == '-') {
            std::fprintf(stderr, "bootimg: bad size %s\n", argv[3]);
            return 2;
        }
        std::vector<uint8_t> stream;
        if (!read_file(argv[2], &stream))
            return 1;
        if (!lzma_set_size(stream, size)) {
            std::fprintf(stderr, "bootimg: %s is shorter than an LZMA header\n", argv[2]);
            return 1;
        }
        // The stream replaces its own input file; if writing fails, the old file stays as it was.
        return write_file(argv[2], stream) ? 0 : 1;
    }
    if (argc == 4 && std::strcmp(argv[1], "elf") == 0) {
        std::vector<uint8_t> raw;
        if (!read_file(argv[2], &raw))
            return 1;
        std::string error;
        std::vector<uint8_t> image = boot_elf_build(raw, &error);
        // Even an empty raw file yields headers and tables, so an empty result can only mean an
        // error.
        if (image.empty()) {
            std::fprintf(stderr, "bootimg: %s: %s\n", argv[2], error.c_str());
            return 1;
        }
        return write_file(argv[3], image) ? 0 : 1;
    }
    return usage();
}
