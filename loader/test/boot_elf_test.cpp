// The boot image container, checked field by field against the layout the
// board's boot loader and the tools read.
#include <cstring>

#include <gtest/gtest.h>

#include "boot_elf.h"
#include "test_support.h"

namespace {

// Reads little-endian whatever the host's order. The cast on the top byte matters: a byte promotes
// to int, and shifting 0x80 by 24, as for 0x80001000, would not fit in one.
uint32_t get32(const bytes &f, size_t at)
{
    return f[at] | f[at + 1] << 8 | f[at + 2] << 16 | static_cast<uint32_t>(f[at + 3]) << 24;
}

uint32_t get16(const bytes &f, size_t at)
{
    return f[at] | f[at + 1] << 8;
}

// The raw image starts at 0x1000 and ends at 0x73FBD3, rounded up to 4 for the symbol table.
// Adding 96 bytes of symbols gives 0x73FC34, and 81 bytes of names give 0x73FC85. Another 33 bytes
// end at 0x73FCA6, rounded to 0x73FCA8, where five 40-byte section headers bring the file to
// 7601520 bytes.
TEST(BootElf, ShippedSizeGivesTheKnownLayout)
{
    boot_elf_layout l;
    ASSERT_TRUE(boot_elf_plan(0x73EBD3, &l));
    EXPECT_EQ(l.symtab_offset, 0x73FBD4u);
    EXPECT_EQ(l.strtab_offset, 0x73FC34u);
    EXPECT_EQ(l.shstrtab_offset, 0x73FC85u);
    EXPECT_EQ(l.section_headers_offset, 0x73FCA8u);
    EXPECT_EQ(l.file_size, 7601520u);
    // With the load address 0x80001000 this size would end at 0x100001000, which no 32-bit field
    // can hold.
    EXPECT_FALSE(boot_elf_plan(0x80000000u, &l));
}

TEST(BootElf, EveryHeaderFieldAndTable)
{
    // The sizes vary the padding before the symbol table: 0x73EBD3 needs one byte, 1 needs three,
    // 4 and 0x1000 need none.
    for (size_t s : {size_t{0x73EBD3}, size_t{1}, size_t{4}, size_t{0x1000}}) {
        bytes raw = random_bytes(s, static_cast<uint32_t>(s));
        std::string error;
        bytes f = boot_elf_build(raw, &error);
        boot_elf_layout l;
        ASSERT_TRUE(boot_elf_plan(s, &l));
        ASSERT_EQ(f.size(), l.file_size) << s;
        const uint32_t S = static_cast<uint32_t>(s);

        const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(std::memcmp(f.data(), ident, 16), 0);
        const struct {
            size_t at, width;
            uint32_t value;
        } fields[] = {
            {16, 2, 2}, {18, 2, 8}, {20, 4, 1}, {24, 4, 0x80001000u}, {28, 4, 52},
            {32, 4, l.section_headers_offset}, {36, 4, 0}, {40, 2, 52}, {42, 2, 32}, {44, 2, 1},
            {46, 2, 40}, {48, 2, 5}, {50, 2, 4},
            // program header
            {52, 4, 1}, {56, 4, 0x1000}, {60, 4, 0x80001000u}, {64, 4, 0x80001000u}, {68, 4, S},
            {72, 4, S}, {76, 4, 5}, {80, 4, 0x1000},
        };
        for (const auto &fd : fields)
            EXPECT_EQ(fd.width == 2 ? get16(f, fd.at) : get32(f, fd.at), fd.value) << s << " @" << fd.at;
        // The 52-byte ELF header and one 32-byte program header end at 84; the rest up to the raw
        // image must be zero.
        for (size_t i = 84; i < 0x1000; i++)
            ASSERT_EQ(f[i], 0) << i;
        EXPECT_TRUE(std::equal(raw.begin(), raw.end(), f.begin() + 0x1000));
        for (size_t i = 0x1000 + s; i < l.symtab_offset; i++)
            ASSERT_EQ(f[i], 0);

        // The columns are not in file order: the name offset comes first in the file, then the
        // value, and the size word is checked as 0 for every symbol. The row with section 0xFFF1
        // is absolute, so its value is the byte count S, not an address.
        const uint32_t symbols[6][4] = {
            // value, info, section, name
            {0, 0, 0, 0},
            {0x80001000u, 3, 1, 0},
            {0x80001000u, 0x10, 1, 1},
            {S, 0x10, 0xFFF1, 9},
            {0x80001000u, 0x10, 1, 33},
            {0x80001000u + S, 0x10, 1, 58},
        };
        for (int i = 0; i < 6; i++) {
            size_t at = l.symtab_offset + 16 * i;
            EXPECT_EQ(get32(f, at), symbols[i][3]) << i;
            EXPECT_EQ(get32(f, at + 4), symbols[i][0]) << i;
            EXPECT_EQ(get32(f, at + 8), 0u) << i;
            EXPECT_EQ(f[at + 12], symbols[i][1]) << i;
            EXPECT_EQ(f[at + 13], 0) << i;
            EXPECT_EQ(get16(f, at + 14), symbols[i][2]) << i;
        }
        // Name offsets in the symbol rows point into this block: 1, 9, 33 and 58. It holds
        // embedded zeros, so it is compared by length; 81 includes the literal's own terminator.
        const char names[] = "\0startup\0_binary_loader_bin_size\0_binary_loader_bin_start\0_binary_loader_bin_end";
        EXPECT_EQ(std::memcmp(f.data() + l.strtab_offset, names, 81), 0);
        EXPECT_EQ(std::memcmp(f.data() + l.shstrtab_offset, "\0.symtab\0.strtab\0.shstrtab\0.text", 33), 0);

        // Each row is one header's ten words in file order. For the symbol table, link 3 is the
        // index of its string table and info 2 is the first global symbol, so symbols 0 and 1 must
        // stay the local ones.
        const uint32_t sections[5][10] = {
            {0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
            {27, 1, 6, 0x80001000u, 0x1000, S, 0, 0, 1, 0},
            {1, 2, 0, 0, l.symtab_offset, 96, 3, 2, 4, 16},
            {9, 3, 0, 0, l.strtab_offset, 81, 0, 0, 1, 0},
            {17, 3, 0, 0, l.shstrtab_offset, 33, 0, 0, 1, 0},
        };
        for (int i = 0; i < 5; i++)
            for (int k = 0; k < 10; k++)
                EXPECT_EQ(get32(f, l.section_headers_offset + 40 * i + 4 * k), sections[i][k])
                    << "section " << i << " field " << k;
    }
}

TEST(BootElf, LzmaSizeFieldIsLittleEndianInBytes5To12)
{
    // The size starts as all ones, so the zero bytes expected below must really be written.
    bytes stream = lzma_header(0x6D, 0x200000, ~uint64_t{0});
    stream.push_back(0);
    // The value needs more than 32 bits, so both halves of the field are checked: byte 9 must
    // become 1.
    ASSERT_TRUE(lzma_set_size(stream, 0x0000000100B48DB3ull));
    const uint8_t expected[8] = {0xB3, 0x8D, 0xB4, 0x00, 0x01, 0, 0, 0};
    EXPECT_EQ(std::memcmp(stream.data() + 5, expected, 8), 0);
    EXPECT_EQ(stream[0], 0x6D);
    EXPECT_EQ(stream[13], 0);
    // One byte short of the 13-byte header, so the size field does not fit.
    bytes short_stream(12);
    EXPECT_FALSE(lzma_set_size(short_stream, 1));
}

} // namespace
