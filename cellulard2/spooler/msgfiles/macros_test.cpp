#include "spooler/msgfiles/macros.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spooler/msgfiles/msgfile.h"

static std::vector<std::string> entries(const char *macros)
{
    std::vector<std::string> out;
    for (const char *p = macros; *p; p += strlen(p) + 1)
        out.push_back(p);
    return out;
}

TEST(Macros, DefinitionsAreCleanedAndReplaced)
{
    char list[MACRO_LIST_SIZE] = {0};
    EXPECT_TRUE(add_macro(list, " \tNAME=Smith"));
    EXPECT_FALSE(add_macro(list, "=nothing"));
    EXPECT_FALSE(add_macro(list, "no equals sign"));
    EXPECT_TRUE(add_macro(list, "CITY=New York  \r\n"));
    EXPECT_TRUE(add_macro(list, "NAME=Jones"));
    // The redefinition replaces the first and moves to the end.
    EXPECT_EQ(entries(list), (std::vector<std::string>{"CITY=New York  ", "NAME=Jones"}));
}

TEST(Macros, FullListDropsFurtherDefinitions)
{
    char list[MACRO_LIST_SIZE] = {0};
    std::string big = "A=" + std::string(4089, 'x');   // 4092 bytes with its NUL
    ASSERT_TRUE(add_macro(list, big.c_str()));
    EXPECT_TRUE(add_macro(list, "B="));   // 2 + NUL: exactly fills 4096
    EXPECT_FALSE(add_macro(list, "C=1"));
    EXPECT_EQ(entries(list).size(), 2u);
    EXPECT_EQ(entries(list)[0], big);
}

TEST(Macros, Substitution)
{
    struct row {
        std::vector<std::string> defs;
        const char *text, *expected;
        size_t capacity;
        int result;
    } rows[] = {
        {{"NAME=Smith", "Smith=Jones"}, "Dear NAME", "Dear Jones", 100, 0},
        {{"A=AA"}, "A", "AA", 100, 0},
        {{"A=AA"}, "ABA", "AABAA", 100, 0},
        {{"x="}, "xxaxx", "a", 100, 0},
        {{"ab=c"}, "xabyABz", "xcyABz", 100, 0},     // case-sensitive
        {{"in=out"}, "within", "without", 100, 0},   // also inside words
        {{"A=BBBB"}, "AAA", "BBBBAA", 9, 1},         // the rest does not fit
        {{}, "unchanged", "unchanged", 100, 0},
    };
    for (const auto &r : rows) {
        char list[MACRO_LIST_SIZE] = {0};
        for (const auto &d : r.defs)
            add_macro(list, d.c_str());
        char text[200];
        strcpy(text, r.text);
        EXPECT_EQ(substitute_macros(text, r.capacity, list), r.result) << r.text;
        EXPECT_STREQ(text, r.expected) << r.text;
    }
}
