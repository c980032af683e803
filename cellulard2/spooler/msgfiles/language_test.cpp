#include "spooler/msgfiles/language.h"

#include <cstring>

#include "foundation/text.h"
#include "spooler/msgfiles/msgfiles_test_util.h"

TEST(HeaderNames, MatchTriesTranslationThenDefault)
{
    struct row {
        const char *line, *name, *translation;
        int match;
        size_t length;
    } rows[] = {
        {"To: 123", "To:", "", 1, 3},
        {"To:123", "To:", "", 1, 3},
        {" To: 123", "To:", "", 0, 0},   // leading blank prevents recognition
        {"to: 123", "To:", "", 0, 0},    // case-sensitive
        {"Von: x", "From:", "Von:", 1, 4},
        {"From: x", "From:", "Von:", 1, 5},   // the default name is still accepted
        {"Von: x", "From:", "-Von:", 1, 4},   // "-" only marks leaving out
        {"-Von: x", "From:", "-Von:", 0, 0},
        {"From: x", "From:", "-", 1, 5},
        {"-: x", "From:", "-", 0, 0},
        {"Toast: x", "To:", "", 0, 0},
    };
    for (const auto &r : rows) {
        size_t length = 99;
        EXPECT_EQ(match_header_name(r.line, r.name, r.translation, &length), r.match) << r.line;
        EXPECT_EQ(length, r.length) << r.line;
    }
}

TEST(HeaderNames, WrittenAndIncomingNames)
{
    reset_language();
    EXPECT_STREQ(written_header_name("Modem:", ""), "Modem:");
    EXPECT_STREQ(written_header_name("Modem:", "Geraet:"), "Geraet:");
    EXPECT_STREQ(written_header_name("Modem:", "-Geraet:"), "Geraet:");
    EXPECT_STREQ(written_header_name("Modem:", "-"), "Modem:");
    translate_incoming = 0;
    EXPECT_STREQ(incoming_header_name("Modem:", "Geraet:"), "Modem:");
    translate_incoming = 1;
    EXPECT_STREQ(incoming_header_name("Modem:", "Geraet:"), "Geraet:");
    strcpy(header_translations[HDR_IMSI], "-");
    EXPECT_TRUE(header_left_out(HDR_IMSI));
    EXPECT_FALSE(header_left_out(HDR_IMEI));
    reset_language();
}

class LanguageFile : public temp_dir_test {
protected:
    int load(const std::string &content)
    {
        std::string p = path("language");
        write_file(p, content);
        copy_text(global_settings.language_file, sizeof global_settings.language_file, p.c_str());
        return load_language_file();
    }
};

TEST_F(LanguageFile, NoFileMeansDefaults)
{
    global_settings.language_file[0] = 0;
    EXPECT_EQ(load_language_file(), 0);
    EXPECT_STREQ(yes_word, "yes");
    EXPECT_STREQ(no_word, "no");
    EXPECT_STREQ(global_settings.datetime, "%y-%m-%d %H:%M:%S");
    EXPECT_STREQ(written_name(HDR_FROM), "From:");
}

TEST_F(LanguageFile, MissingFileIsOneError)
{
    copy_text(global_settings.language_file, sizeof global_settings.language_file,
              path("nothing-here").c_str());
    EXPECT_EQ(load_language_file(), 1);
}

TEST_F(LanguageFile, ErrorsAreCountedAndReadingGoesOn)
{
    struct row {
        std::string content;
        int errors;
    } rows[] = {
        {"From: = Von:\nincoming = no\n", 0},
        {"From: = -Von:\n", 1},
        {"Received: = -\n", 1},
        {"missed = -x\n", 1},
        {"IMSI: = -\n", 0},
        {"UDH: = x\n", 1},
        {"bogus = 1\n", 1},
        {"no equals sign\n", 1},
        {"= value\n", 1},
        {"datetime = today\n", 1},
        {"datetime = %d.%m.%Y %H:%M\n", 0},
        {"yes_chars = ,\n", 1},
        {"To: = \n", 1},
        {"To: = " + std::string(100, 'x') + "\n", 0},
        {"To: = " + std::string(101, 'x') + "\n", 1},
        {"bogus1 = 1\nbogus2 = 2\nFrom: = Von:\n", 2},
        {"[section]\nbogus = 1\n", 0},                 // a section line ends the reading
        {"To: = An:\n \t[section]\nbogus = 1\n", 0},   // also after leading blanks
        {"# comment\n\n  To: = An:\n", 0},
    };
    for (const auto &r : rows) {
        reset_language();
        set_defaults();
        EXPECT_EQ(load(r.content), r.errors) << r.content;
    }
}

TEST_F(LanguageFile, ValuesTakeEffect)
{
    ASSERT_EQ(load("From: = Von:\nincoming = no\nIMSI: = -\nModem: = -  Geraet:\n"
                   "datetime = %d.%m.%Y %H:%M\nyes_word = ja\nno_word = nein\n"
                   "yes_chars = 'j','J'\nno_chars = 'n','N'\ncall missed = verpasst\n"),
              0);
    EXPECT_STREQ(header_translations[HDR_FROM], "Von:");
    EXPECT_EQ(translate_incoming, 0);
    EXPECT_STREQ(incoming_name(HDR_FROM), "From:");
    EXPECT_STREQ(written_name(HDR_FROM), "Von:");
    EXPECT_TRUE(header_left_out(HDR_IMSI));
    // Blanks after the "-" are removed.
    EXPECT_STREQ(header_translations[HDR_MODEM], "-Geraet:");
    EXPECT_STREQ(global_settings.datetime, "%d.%m.%Y %H:%M");
    EXPECT_STREQ(yes_word, "ja");
    EXPECT_STREQ(no_word, "nein");
    EXPECT_STREQ(yes_chars, "j'J'");
    EXPECT_STREQ(header_translations[WORD_CALL_MISSED], "verpasst");

    struct row {
        const char *value;
        int yes;
    } rows[] = {{"ja", 1}, {"Jawohl", 1}, {"nein", 0}, {"Nie", 0}, {"yes", 1},
                {"on", 1}, {"1", 1},      {"", 0},     {"x", 0}};
    for (const auto &r : rows)
        EXPECT_EQ(yes_no(r.value), r.yes) << r.value;
}

TEST_F(LanguageFile, CharListCleaning)
{
    struct row {
        const char *value, *stored;
    } rows[] = {
        {"'j','J'", "j'J'"},
        {"'ja', 'oui'", "ja'oui'"},
        {"j", "j'"},
        {"'it''s'", "it's'"},
    };
    for (const auto &r : rows) {
        reset_language();
        ASSERT_EQ(load(std::string("yes_chars = ") + r.value + "\n"), 0) << r.value;
        EXPECT_STREQ(yes_chars, r.stored) << r.value;
    }
}
