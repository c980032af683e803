// User data header texts: parsing, explanation, concatenation and language elements.
#include <gtest/gtest.h>

#include <cstring>

#include "coding/udh.h"

namespace {

TEST(Udh, HexOctetAndPairValue)
{
    struct {
        const char *text;
        int octet, pair;
    } rows[] = {
        {"2A", 0x2A, 0x2A}, {"ff", 0xFF, 0xFF}, {"0", -1, 0}, {"", -1, 0}, {"G1", -1, 1}, {"1 ", -1, 16},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(hex_octet(r.text), r.octet) << r.text;
        EXPECT_EQ(hex_pair_value(r.text), r.pair) << r.text;
    }
}

TEST(Udh, Validation)
{
    struct {
        const char *text;
        int valid;
    } rows[] = {
        {"05 00 03 2A 02 01", 1},    {"05 00 03 2a 02 01", 1},
        {"06 25 01 01 24 01 01", 1}, {"00", 1},
        {"05 00 03 2A 02", 0},      // length octet says more than there is
        {"04 00 03 2A 02 01", 0},   // and less
        {"05 00 04 2A 02 01", 0},   // element runs past the header
        {"05 00 03 2A 02 0G", 0},   // not hex
        {"0500032A0201", 0},        // no blanks
        {"05  00 03 2A 02 01", 0},   {"", 0},
        {"05 00 03 2A 02 01 ", 1},   // a trailing blank is harmless
    };
    for (const auto &r : rows)
        EXPECT_EQ(udh_text_valid(r.text), r.valid) << '"' << r.text << '"';
}

TEST(Udh, Explain)
{
    char out[UDH_EXPLAIN_SIZE];
    EXPECT_EQ(explain_udh("0B 00 03 2A 02 01 25 01 01 24 01 01", out), 0);
    EXPECT_STREQ(out, "Length=11, [00]Concatenated short messages, 8-bit reference number, "
                      "[25]National Language Locking Shift, [24]National Language Single Shift");
    EXPECT_EQ(explain_udh("06 05 04 0B 84 23 F0", out), 0);
    EXPECT_STREQ(out, "Length=6, [05]Application port addressing scheme, 16 bit address");
    EXPECT_EQ(explain_udh("02 80 00", out), 0);
    EXPECT_STREQ(out, "Length=2, [80]SME to SME specific use");
    EXPECT_LT(explain_udh("05 00 09 2A", out), 0);
    EXPECT_LT(explain_udh("zz", out), 0);
}

TEST(Udh, Concatenation)
{
    struct {
        const char *udh;
        int result, reference, parts, part;
        const char *after;
    } rows[] = {
        {"05 00 03 2A 02 01", 1, 0x2A, 2, 1, ""},
        {"06 08 04 12 34 03 02", 2, 0x1234, 3, 2, ""},
        {"08 25 01 01 00 03 07 04 03", 1, 7, 4, 3, "03 25 01 01"},
        {"0B 00 03 2A 02 01 25 01 01 24 01 01", 1, 0x2A, 2, 1, "06 25 01 01 24 01 01"},
        {"03 25 01 01", 0, -1, -1, -1, "03 25 01 01"},
        {"", 0, -1, -1, -1, ""},
        {"05 00 03 2A 02", -1, -1, -1, -1, "05 00 03 2A 02"},
        {"04 00 02 2A 02", -1, -1, -1, -1, "04 00 02 2A 02"},   // wrong element size
    };
    for (const auto &r : rows) {
        int reference = -1, parts = -1, part = -1;
        EXPECT_EQ(get_concatenation(r.udh, &reference, &parts, &part), r.result) << r.udh;
        if (r.result > 0) {
            EXPECT_EQ(reference, r.reference);
            EXPECT_EQ(parts, r.parts);
            EXPECT_EQ(part, r.part);
        }
        char text[UDH_TEXT_SIZE];
        strcpy(text, r.udh);
        EXPECT_EQ(remove_concatenation(text), r.result);
        EXPECT_STREQ(text, r.after) << r.udh;
    }
}

TEST(Udh, ShiftLanguages)
{
    struct {
        const char *udh;
        int found, lock, single;
    } rows[] = {
        {"06 25 01 01 24 01 03", 2, 1, 3}, {"03 25 01 0D", 1, 13, -1},
        {"03 24 01 02", 1, -1, 2},         {"03 25 01 0E", 0, -1, -1},         // no table 14
        {"05 00 03 2A 02 01", 0, -1, -1},  {"06 25 01 01 24 01", 0, -1, -1},   // malformed
    };
    for (const auto &r : rows) {
        int lock = 5, single = 5;
        EXPECT_EQ(shift_languages_from_udh(r.udh, &lock, &single), r.found) << r.udh;
        EXPECT_EQ(lock, r.lock) << r.udh;
        EXPECT_EQ(single, r.single) << r.udh;
    }
    EXPECT_EQ(shift_languages_from_udh("03 25 01 01", nullptr, nullptr), 1);
}

}   // namespace
