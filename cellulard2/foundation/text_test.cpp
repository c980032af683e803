#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "foundation/text.h"
#include "spooler/msgfiles/language.h"

struct text_case {
    const char *input;
    const char *expected;
};

static std::string apply(char *(*f)(char *), const char *input)
{
    std::string buffer(input);
    buffer.push_back(0);
    return f(&buffer[0]);
}

TEST(TextHelpers, TrimSpaces)
{
    const text_case cases[] = {
        {"  abc  ", "abc"},
        {"\t\x01 a b \x7f\n", "a b"},
        {"a\rb\r", "ab"},            // every CR goes, also inside
        {"\xc3\xa4 ", "\xc3\xa4"},   // bytes from 0x80 up stay
        {"", ""},
        {" \t\r\n", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(apply(trim_spaces, c.input), c.expected) << "input: " << c.input;
}

TEST(TextHelpers, LineEditing)
{
    EXPECT_EQ(apply(remove_control_chars, "a\tb\r\nc\x1f"), "abc");
    EXPECT_EQ(apply(remove_control_chars, "\xe2\x82\xac"), "\xe2\x82\xac");
    EXPECT_EQ(apply(strip_line_end, "text\r\n\r\n"), "text");
    EXPECT_EQ(apply(strip_line_end, "a\nb\n"), "a\nb");
    EXPECT_EQ(apply(remove_empty_lines, "\n\na\n\n\nb\n"), "a\nb\n");
    EXPECT_EQ(apply(remove_empty_lines, "a\nb"), "a\nb");

    char text[] = "keep-REMOVE-rest";
    EXPECT_STREQ(copy_overlapping(text + 5, text + 12), "rest");
    EXPECT_STREQ(text, "keep-rest");
}

TEST(TextHelpers, BlankTests)
{
    EXPECT_TRUE(is_blank_char(' '));
    EXPECT_TRUE(is_blank_char('\t'));
    EXPECT_FALSE(is_blank_char('\n'));
    EXPECT_TRUE(line_is_blank(""));
    EXPECT_TRUE(line_is_blank(" \t\r\n"));
    EXPECT_FALSE(line_is_blank("  x "));
}

TEST(TextHelpers, AppendToHeapText)
{
    char *text = nullptr;
    ASSERT_TRUE(append_to_heap_text(&text, "PDU: 01", "\n"));
    ASSERT_TRUE(append_to_heap_text(&text, "PDU: 02", nullptr));
    EXPECT_STREQ(text, "PDU: 01\nPDU: 02");
    free(text);
}

TEST(TextHelpers, CopyTextAlwaysTerminates)
{
    char small[4];
    EXPECT_EQ(copy_text(small, sizeof small, "abcdef"), 6u);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(copy_text(small, sizeof small, "ab"), 2u);
    EXPECT_STREQ(small, "ab");
}

TEST(TextHelpers, YesNo)
{
    reset_language();
    const struct {
        const char *text;
        int yes_no, check;
    } cases[] = {
        {"yes", 1, 1}, {"Yes", 1, 1},    {"1", 1, 1},  {"true", 1, 1},      {"on", 1, 1},
        {"On", 1, 1},  {"no", 0, 0},     {"0", 0, 0},  {"off", 0, 0},       {"false", 0, 0},
        {"", 0, -1},   {"maybe", 0, -1}, {"ON", 0, 1}, {"tomorrow", 1, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(yes_no(c.text), c.yes_no) << c.text;
        EXPECT_EQ(yes_no_check(c.text), c.check) << c.text;
    }
}

TEST(TextHelpers, YesNoHonoursLanguageCharacters)
{
    reset_language();
    snprintf(yes_chars, sizeof yes_chars, "j'J'");
    snprintf(no_chars, sizeof no_chars, "n'N'");
    EXPECT_EQ(yes_no("ja"), 1);
    EXPECT_EQ(yes_no("nein"), 0);
    EXPECT_EQ(yes_no("yes"), 1);
    reset_language();
}

TEST(TextHelpers, ParseValidity)
{
    const struct {
        const char *text;
        int expected;
    } cases[] = {
        {"167", 167},
        {"0", 0},
        {"255", 255},
        {"256", -7},
        {"", -7},
        {"4 min", 0},
        {"5 min", 0},
        {"10 min", 1},
        {"720 min", 143},
        {"1 hour", 11},
        {"12 hours", 143},
        {"13 hours", 145},
        {"24 hours", 167},
        {"hour", 11},
        {"day", 167},
        {"1 day", 167},
        {"2 days", 168},
        {"30 days", 196},
        {"34 days", 196},
        {"5 weeks", 197},
        {"1 week", 173},
        {"week", 173},
        {"63 weeks", 255},
        {"99 weeks", 255},
        {"1 month", 196},
        {"12 months", 244},
        {"1 year", 244},
        {"2 years", 255},
        {"3 fortnights", -7},
        {"0 days", -7},
        {"  2\tDAYS ", 168},
        {"max", -7},
        {"1000000 min", 255},
        {"99999999999999999999999 months", 255},
        {"9223372036854775807 years", 255},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_validity(c.text, -7), c.expected) << c.text;
}

// The quoted word must reach a program unchanged, whatever it holds.
TEST(TextHelpers, ShellQuoteSurvivesTheShell)
{
    const char *words[] = {"plain", "it's",     "a b",         "$(touch /nonexistent)",
                           "`id`",  "\"q\"",    "back\\slash", "",
                           "'",     "new\nline"};
    for (const char *w : words) {
        std::string command = "printf %s " + shell_quote(w);
        FILE *p = popen(command.c_str(), "r");   // the layer has no popen
        ASSERT_NE(p, nullptr);
        std::string out;
        char buffer[256];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        EXPECT_EQ(pclose(p), 0);
        EXPECT_EQ(out, w);
    }
    EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}
