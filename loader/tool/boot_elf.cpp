// Writes the boot image container field by field (little-endian throughout).
#include "boot_elf.h"

#include <cstring>

namespace {

// Lays out and fills a small ELF file in memory around a raw image. boot_elf_plan turns the image
// size into offsets, and boot_elf_build allocates a buffer of the planned size and writes headers,
// image, symbols and name tables at those offsets through the little put helpers. The constants
// here are shared by both steps, so a table that grows must change its count, its names and its
// entries together. lzma_set_size stands apart and patches a stream header in place.
constexpr uint32_t ehdr_size = 52, phdr_size = 32, sym_size = 16, shdr_size = 40;
// Both counts include the all-zero entry 0 that ELF reserves, so five sections means four real
// ones.
constexpr uint32_t symbol_count = 6, section_count = 5;

// Names in table order; offsets below follow from these texts.
const char symbol_names[] = "\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end";
// The leading zero byte makes offset 0 the empty name. A name starting with a digit 0 to 7 would
// be swallowed by the \0 escape before it.
const char section_names[] = "\0.symtab\0.strtab\0.shstrtab\0.text";
constexpr uint32_t symbol_names_size = sizeof symbol_names;   // 81, final zero included
constexpr uint32_t section_names_size = sizeof section_names; // 33

// Each offset is the previous one plus the name's length plus its zero: startup is at 1 with 7
// letters, so the next name begins at 1 + 7 + 1 = 9.
constexpr uint32_t name_startup = 1, name_bin_size = 9, name_bin_start = 33, name_bin_end = 58;
constexpr uint32_t name_symtab = 1, name_strtab = 9, name_shstrtab = 17, name_text = 27;

// Rounds up to a multiple of 4, so 0x1005 gives 0x1008 and 0x1008 stays. The sum is made in 64
// bits so that adding 3 cannot wrap before the cut to 32.
constexpr uint32_t align4(uint64_t v)
{
    return static_cast<uint32_t>((v + 3) & ~uint64_t{3});
}

void put16(std::vector<uint8_t> &f, size_t at, uint32_t v)
{
    f[at] = static_cast<uint8_t>(v);
    f[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t> &f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Field order is that of a 32-bit ELF symbol, 16 bytes in all. The high half of info is the
// binding and the low half the type: 0x10 is global without a type, 0x03 a local section symbol.
void put_symbol(std::vector<uint8_t> &f, size_t at, uint32_t name, uint32_t value, uint8_t info,
                uint16_t section)
{
    put32(f, at, name);
    put32(f, at + 4, value);
    put32(f, at + 8, 0);
    f[at + 12] = info;
    f[at + 13] = 0;
    put16(f, at + 14, section);
}

// The ten words fill exactly the 40 bytes of shdr_size, in the order ELF gives them.
void put_section(std::vector<uint8_t> &f, size_t at, uint32_t name, uint32_t type, uint32_t flags,
                 uint32_t addr, uint32_t offset, uint32_t size, uint32_t link, uint32_t info,
                 uint32_t align, uint32_t entsize)
{
    const uint32_t fields[] = {name, type, flags, addr, offset, size, link, info, align, entsize};
    for (int i = 0; i < 10; i++)
        put32(f, at + 4 * i, fields[i]);
}

} // namespace

// The address check is the tighter one: raw_size may reach 0x7FFFEFFF, which also keeps the end
// symbol within 32 bits. On failure the layout is left untouched.
bool boot_elf_plan(size_t raw_size, boot_elf_layout *layout)
{
    // The segment must end inside the address space, the file below 4 GiB.
    if (raw_size > 0xFFFFFFFFull - boot_load_address || raw_size > 0xFFFFFFFFull - 0x2000)
        return false;
    layout->raw_size = static_cast<uint32_t>(raw_size);
    // For 5 raw bytes the symbols start at 0x1008, their names at 0x1068, the section names at
    // 0x10B9 and the section headers at 0x10DC, and the file ends at 0x11A4.
    layout->symtab_offset = align4(uint64_t{boot_raw_offset} + raw_size);
    layout->strtab_offset = layout->symtab_offset + symbol_count * sym_size;
    layout->shstrtab_offset = layout->strtab_offset + symbol_names_size;
    layout->section_headers_offset = align4(layout->shstrtab_offset + section_names_size);
    layout->file_size = layout->section_headers_offset + section_count * shdr_size;
    return true;
}

std::vector<uint8_t> boot_elf_build(const std::vector<uint8_t> &raw, std::string *error)
{
    boot_elf_layout l;
    if (!boot_elf_plan(raw.size(), &l)) {
        *error = "raw image too large for the 32-bit address space";
        return {};
    }
    const uint32_t s = l.raw_size;
    // The zero fill supplies the gap between the headers and the image, the alignment padding and
    // the whole of section header 0, none of which is written below.
    std::vector<uint8_t> f(l.file_size, 0);

    static const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(f.data(), ident, sizeof ident);
    put16(f, 16, 2);                 // executable
    put16(f, 18, 8);                 // MIPS
    put32(f, 20, 1);
    put32(f, 24, boot_load_address); // entry
    put32(f, 28, ehdr_size);         // program headers follow the ELF header
    put32(f, 32, l.section_headers_offset);
    put32(f, 36, 0);
    put16(f, 40, ehdr_size);
    put16(f, 42, phdr_size);
    put16(f, 44, 1);
    put16(f, 46, shdr_size);
    put16(f, 48, section_count);
    put16(f, 50, 4);                 // .shstrtab

    const size_t ph = ehdr_size;
    put32(f, ph, 1);                 // loadable
    put32(f, ph + 4, boot_raw_offset);
    put32(f, ph + 8, boot_load_address);
    put32(f, ph + 12, boot_load_address);
    put32(f, ph + 16, s);
    put32(f, ph + 20, s);
    put32(f, ph + 24, 5);            // read, execute
    // Loaders expect file offset and address to agree modulo this alignment; 0x1000 and 0x80001000
    // do.
    put32(f, ph + 28, 0x1000);

    // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
    if (s != 0)
        std::memcpy(f.data() + boot_raw_offset, raw.data(), s);

    const size_t st = l.symtab_offset;
    put_symbol(f, st + 0 * sym_size, 0, 0, 0, 0);
    put_symbol(f, st + 1 * sym_size, 0, boot_load_address, 0x03, 1);  // local, section
    put_symbol(f, st + 2 * sym_size, name_startup, boot_load_address, 0x10, 1);
    // The value is the byte count itself, not an address, hence the absolute section index that
    // keeps relocation from moving it.
    put_symbol(f, st + 3 * sym_size, name_bin_size, s, 0x10, 0xFFF1); // absolute
    put_symbol(f, st + 4 * sym_size, name_bin_start, boot_load_address, 0x10, 1);
    put_symbol(f, st + 5 * sym_size, name_bin_end, boot_load_address + s, 0x10, 1);

    std::memcpy(f.data() + l.strtab_offset, symbol_names, symbol_names_size);
    std::memcpy(f.data() + l.shstrtab_offset, section_names, section_names_size);

    const size_t sh = l.section_headers_offset;
    put_section(f, sh + 1 * shdr_size, name_text, 1, 6, boot_load_address, boot_raw_offset, s, 0, 0, 1, 0);
    // Link 3 names .strtab as the source of the symbol names. Info 2 is the index of the first
    // global symbol, so local symbols must stay in front of it.
    put_section(f, sh + 2 * shdr_size, name_symtab, 2, 0, 0, l.symtab_offset, symbol_count * sym_size,
                3, 2, 4, sym_size);
    put_section(f, sh + 3 * shdr_size, name_strtab, 3, 0, 0, l.strtab_offset, symbol_names_size, 0, 0, 1, 0);
    put_section(f, sh + 4 * shdr_size, name_shstrtab, 3, 0, 0, l.shstrtab_offset, section_names_size,
                0, 0, 1, 0);
    return f;
}

// The size goes in lowest byte first: 0x1234 becomes 34 12 and six zeros. A stream of exactly 13
// bytes is accepted, and a shorter one is left unchanged.
bool lzma_set_size(std::vector<uint8_t> &stream, uint64_t size)
{
    if (stream.size() < lzma_header_size)
        return false;
    for (int i = 0; i < 8; i++)
        stream[5 + i] = static_cast<uint8_t>(size >> (8 * i));
    return true;
}
