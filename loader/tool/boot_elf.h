// The boot image container: an ELF32 little-endian MIPS executable whose one
// loadable segment is the raw image at 0x80001000, plus the fixed symbol and
// section tables behind it. Also the LZMA-alone header fix-up.
#ifndef LOADER_TOOL_BOOT_ELF_H
#define LOADER_TOOL_BOOT_ELF_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t boot_load_address = 0x80001000u;
constexpr uint32_t boot_raw_offset = 0x1000u;
constexpr size_t lzma_header_size = 13;

struct boot_elf_layout {
    uint32_t raw_size;
    uint32_t symtab_offset;
    uint32_t strtab_offset;
    uint32_t shstrtab_offset;
    uint32_t section_headers_offset;
    uint32_t file_size;
};

// Where every part of the file lies for a raw image of raw_size bytes.
// False when the image does not fit the 32-bit address space from 0x80001000.
bool boot_elf_plan(size_t raw_size, boot_elf_layout *layout);

// The whole boot image file for the raw image; empty with *error set when the
// raw image cannot be described.
std::vector<uint8_t> boot_elf_build(const std::vector<uint8_t> &raw, std::string *error);

// Sets the uncompressed-size field (header bytes 5 to 12) of an LZMA-alone
// stream. False when the stream is shorter than its header.
bool lzma_set_size(std::vector<uint8_t> &stream, uint64_t size);

#endif
