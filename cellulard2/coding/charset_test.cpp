// Alphabet conversions and national language tables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "coding/charset.h"
#include "coding/gsm_tables.h"
#include "foundation/settings.h"

namespace {

class Charset : public ::testing::Test {
protected:
    void SetUp() override { set_defaults(); }
    void TearDown() override
    {
        free(notes);
        notes = nullptr;
    }
    std::string to_gsm(const std::string &utf8, int *missing = nullptr)
    {
        char out[400];
        int n = text_to_gsm(utf8.data(), (int)utf8.size(), out, sizeof(out), 1, missing, &notes);
        return std::string(out, (size_t)n);
    }
    std::string from_gsm(const std::string &gsm, int lock = -1, int single = -1)
    {
        char buf[1200];
        memcpy(buf, gsm.data(), gsm.size());
        int n = gsm_to_utf8_shifted(buf, sizeof(buf), (int)gsm.size(), lock, single);
        return std::string(buf, (size_t)n);
    }
    char *notes = nullptr;
};

TEST_F(Charset, DefaultAlphabetAndExtensionCodes)
{
    struct {
        const char *utf8;
        std::string gsm;
    } rows[] = {
        {"@£$¥", std::string("\x00\x01\x02\x03", 4)},
        {"ΔΦΓΛΩΠΨΣΘΞ", "\x10\x12\x13\x14\x15\x16\x17\x18\x19\x1A"},
        {"¡ÄÖÑÜ§¿äöñüà", "\x40\x5B\x5C\x5D\x5E\x5F\x60\x7B\x7C\x7D\x7E\x7F"},
        {"€", "\x1B\x65"},
        {"[]{}~^|\\", "\x1B\x3C\x1B\x3E\x1B\x28\x1B\x29\x1B\x3D\x1B\x14\x1B\x40\x1B\x2F"},
        {"\f", "\x1B\x0A"},
        {"Hello, world!", "Hello, world!"},
    };
    for (const auto &row : rows) {
        int missing = -1;
        EXPECT_EQ(to_gsm(row.utf8, &missing), row.gsm) << row.utf8;
        EXPECT_EQ(missing, 0) << row.utf8;
        EXPECT_EQ(from_gsm(row.gsm), row.utf8) << row.utf8;
    }
}

TEST_F(Charset, CharacterWithoutCodeIsNotedAndCounted)
{
    int missing = 0;
    EXPECT_EQ(to_gsm("aжb", &missing), "a?b");
    EXPECT_EQ(missing, 1);
    ASSERT_NE(notes, nullptr);
    EXPECT_STREQ(notes, "NOTICE: Cannot convert 2. character ж (U+0436) to GSM.\n");
}

TEST_F(Charset, MalformedUtf8NeverReadsPastTheEnd)
{
    // A lead byte at the very end, a stray continuation byte, an overlong form.
    const char cases[][4] = {
        {'a', (char)0xE2, 0, 0}, {(char)0x80, 'b', 0, 0}, {(char)0xC0, (char)0xAF, 0, 0}};
    for (const auto &c : cases) {
        int missing = 0;
        std::string gsm = to_gsm(std::string(c, strlen(c)), &missing);
        EXPECT_GE(missing, 1);
        EXPECT_LE(gsm.size(), 2u);
    }
}

TEST_F(Charset, DestinationFullNeverSplitsAnEscapePair)
{
    char out[4];
    int n = text_to_gsm("ab€", 5, out, sizeof(out), 1, nullptr, nullptr);
    EXPECT_EQ(n, 2);   // "ab" and no lone escape
    EXPECT_EQ(std::string(out, 2), "ab");
}

TEST_F(Charset, SourceCharacterSetIsTheCallersChoice)
{
    char out[16];
    const char iso[] = "\xA4\xE4";   // euro sign and a-umlaut in ISO-8859-15
    int n = text_to_gsm(iso, 2, out, sizeof(out), 0, nullptr, nullptr);
    EXPECT_EQ(std::string(out, (size_t)n), "\x1B\x65\x7B");
    n = text_to_gsm("€ä", 5, out, sizeof(out), 1, nullptr, nullptr);
    EXPECT_EQ(std::string(out, (size_t)n), "\x1B\x65\x7B");
}

TEST_F(Charset, EveryIsoCharacterWithACodeComesBack)
{
    for (int c = 1; c < 256; c++) {
        char iso[2] = {(char)c, 0}, gsm[4], back[4];
        int missing = 0;
        int n = text_to_gsm(iso, 1, gsm, sizeof(gsm), 0, &missing, nullptr);
        if (missing)
            continue;
        int m = gsm_to_iso(gsm, n, back, sizeof(back));
        EXPECT_EQ(std::string(back, (size_t)m), std::string(iso, 1)) << "byte " << c;
    }
}

TEST_F(Charset, GsmToIsoInPlace)
{
    char buf[32];
    memcpy(buf,
           "\x1B\x65"
           "a\x7B\x10",
           5);
    int n = gsm_to_iso(buf, 5, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf, (size_t)n), "\xA4"
                                           "a\xE4?");   // no Greek in ISO-8859-15
    // A trailing escape without its code is dropped.
    memcpy(buf, "x\x1B", 2);
    EXPECT_EQ(gsm_to_iso(buf, 2, buf, sizeof(buf)), 1);
}

TEST_F(Charset, NationalTablesRoundTrip)
{
    struct {
        int lock, single;
        const char *utf8;
    } rows[] = {
        {1, 1, "Ğğİışşç€ and {}"},      // Turkish
        {0, 2, "Árbol, canción, €"},    // Spanish single shift over the default alphabet
        {3, 3, "Ação, lição, ª ∞ Ê"},   // Portuguese
        {6, 6, "नमस्ते दुनिया १२३"},       // Hindi, with Devanagari digits
        {4, 4, "আমি বাংলা গান গাই"},    // Bengali
        {13, 13, "سلام دنیا"},          // Urdu
        {11, 0, "வணக்கம் [x]"},           // Tamil locking, default extension
    };
    for (const auto &row : rows) {
        char buf[400];
        size_t len = strlen(row.utf8);
        memcpy(buf, row.utf8, len + 1);
        int length = (int)len, lock = row.lock, single = row.single;
        ASSERT_EQ(utf8_to_gsm_shifted(buf, sizeof(buf), &length, &lock, &single, &notes), 0)
            << row.utf8 << (notes ? notes : "");
        for (int i = 0; i < length; i++)
            EXPECT_LT((unsigned char)buf[i], 0x80);
        EXPECT_EQ(from_gsm(std::string(buf, (size_t)length), row.lock, row.single), row.utf8);
    }
}

TEST_F(Charset, ShiftTablesRefuseWhatNoTableHolds)
{
    char buf[64];
    strcpy(buf, "ok ж");
    int length = (int)strlen(buf), lock = 1, single = 1;
    EXPECT_EQ(utf8_to_gsm_shifted(buf, sizeof(buf), &length, &lock, &single, &notes), 1);
    ASSERT_NE(notes, nullptr);
    EXPECT_NE(strstr(notes, "NOTICE: Cannot convert 4. character"), nullptr);
    // The result must fit: "{" takes two codes.
    char small[4] = "{{{";
    length = 3;
    EXPECT_EQ(utf8_to_gsm_shifted(small, sizeof(small), &length, &lock, &single, nullptr), 2);
}

TEST_F(Charset, TurkishLockingTableCodes)
{
    const uint16_t *t = gsm_locking_table(1);
    EXPECT_EQ(t[0x04], 0x20AC);
    EXPECT_EQ(t[0x07], 0x0131);
    EXPECT_EQ(t[0x40], 0x0130);
    EXPECT_EQ(t[0x60], 0x00E7);
    EXPECT_EQ(t[0x41], 'A');
    EXPECT_EQ(gsm_single_shift_code(2, 0x00E1), 0x61);   // Spanish a-acute
    EXPECT_EQ(gsm_locking_code(2, 0x00E1), -1);          // Spanish has no locking table
    EXPECT_FALSE(gsm_has_locking_table(2));
}

TEST_F(Charset, Ucs2Conversions)
{
    char buf[64];
    strcpy(buf, "aЖ€😀");
    int n = utf8_to_ucs2(buf, sizeof(buf));
    ASSERT_EQ(n, 10);
    EXPECT_EQ(std::string(buf, 10), std::string("\x00\x61\x04\x16\x20\xAC\xD8\x3D\xDE\x00", 10));
    int back = ucs2_to_utf8(buf, n, sizeof(buf));
    EXPECT_EQ(std::string(buf, (size_t)back), "aЖ€😀");

    memcpy(buf, "\x00\x61\x20\xAC\x04\x16\xD8\x3D\xDE\x00", 10);
    n = ucs2_to_iso(buf, 10);
    EXPECT_EQ(std::string(buf, (size_t)n), "a\xA4??");
    // Does not fit: nothing written, -1.
    char tiny[4] = "abc";
    EXPECT_EQ(utf8_to_ucs2(tiny, 4), -1);
}

TEST_F(Charset, IsoToUtf8File)
{
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(iso2utf8_file(f, "a\xA4\xE4", 3));
    rewind(f);
    char buf[16] = {};
    size_t n = fread(buf, 1, sizeof(buf), f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n), "a€ä");
}

TEST(Language, NamesAndParsing)
{
    struct {
        const char *text;
        int id;
    } rows[] = {
        {"", -1},
        {"  ", -1},
        {"basic", 0},
        {"Turkish", 1},
        {"tur", 1},
        {"SPANISH", 2},
        {"Portuguese", 3},
        {"Bengali", 4},
        {"Assemese", 4},
        {"ass", 4},
        {"Urdu extra words", 13},
        {"13", 13},
        {"013", 13},
        {"0", 0},
        {"14", -1},
        {"99999999999", -1},
        {"1x", -1},
        {"Klingon", -1},
        {"t", 1},
        {"b", 0},
    };
    for (const auto &row : rows)
        EXPECT_EQ(parse_language(row.text), row.id) << '"' << row.text << '"';
    EXPECT_STREQ(language_name(4), "Bengali and Assemese");
    EXPECT_STREQ(language_name(14), "");
    EXPECT_STREQ(language_name(-1), "");
}

TEST(Language, ResolveShiftLanguages)
{
    struct {
        int lang, ext, modem_lang, modem_ext, want_lang, want_ext, used;
    } rows[] = {
        {1, -2, -2, -2, 1, 1, 1},      // single shift follows the locking value
        {-2, 3, -2, -2, 0, 3, 1},      // single shift alone: basic locking table
        {-2, -2, 1, -2, 1, 1, 1},      // the modem's defaults
        {-2, -2, -2, -2, -2, -2, 0},   // nothing set anywhere
        {2, -2, -2, -2, 0, 2, 1},      // Spanish locking becomes basic
        {0, 0, 5, 5, 0, 0, 0},         // the file's basic tables win over the modem
    };
    for (const auto &r : rows) {
        int lang = r.lang, ext = r.ext;
        EXPECT_EQ(resolve_shift_languages(&lang, &ext, r.modem_lang, r.modem_ext), r.used);
        EXPECT_EQ(lang, r.want_lang);
        EXPECT_EQ(ext, r.want_ext);
    }
}

}   // namespace
