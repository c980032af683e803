// Part counting and cutting of 7-bit texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coding/parts.h"

namespace {

std::vector<std::string> cut(const std::string &text, int reserve)
{
    std::vector<std::string> parts;
    for (int n = 0;; n++) {
        const char *start;
        int length = split_message_part(&start, text.data(), (int)text.size(), reserve, n);
        if (length == 0)
            break;
        parts.emplace_back(start, (size_t)length);
    }
    return parts;
}

TEST(Parts, CountsAndReserves)
{
    struct {
        int length, reserve, mode, parts, final_reserve, flag;
    } rows[] = {
        {160, 0, 3, 1, 0, 0},  {161, 0, 3, 2, 7, 1},                         // 153 + 8
        {306, 0, 3, 2, 7, 1},  {307, 0, 3, 3, 7, 1}, {400, 4, 2, 3, 4, 1},   // numbering: 156 per part
        {161, 5, 3, 2, 11, 1},                                               // one shift table
        {161, 8, 3, 2, 14, 1},                                               // both
        {152, 8, 3, 1, 8, 0},  {320, 0, 1, 2, 0, 1},
    };
    for (const auto &r : rows) {
        std::string text((size_t)r.length, 'a');
        int reserve = r.reserve, flag = -1;
        EXPECT_EQ(count_message_parts(text.data(), r.length, &reserve, r.mode, &flag), r.parts) << r.length;
        EXPECT_EQ(reserve, r.final_reserve);
        EXPECT_EQ(flag, r.flag);
    }
}

TEST(Parts, NeverEndsOnAnEscape)
{
    // 152 letters, then euro signs: the first part would end on the escape at 153.
    std::string text(152, 'a');
    for (int i = 0; i < 10; i++)
        text += "\x1B\x65";
    int reserve = 0, flag = 0;
    int parts = count_message_parts(text.data(), (int)text.size(), &reserve, 3, &flag);
    std::vector<std::string> pieces = cut(text, reserve);
    ASSERT_EQ((int)pieces.size(), parts);
    EXPECT_EQ(pieces[0].size(), 152u);
    std::string joined;
    for (const auto &p : pieces) {
        EXPECT_LE(p.size(), 153u);
        EXPECT_NE(p.back(), '\x1B');
        EXPECT_NE(p.front(), '\x65') << "a part starts with the code of a split pair";
        joined += p;
    }
    EXPECT_EQ(joined, text);
}

TEST(Parts, EveryExtensionCharacterAtEveryBoundary)
{
    const char codes[] = {0x65, 0x3C, 0x3E, 0x28, 0x29, 0x3D, 0x14, 0x40, 0x2F};
    for (char code : codes) {
        for (int at = 150; at <= 155; at++) {
            std::string text((size_t)at, 'x');
            text += '\x1B';
            text += code;
            text += std::string(20, 'y');
            int reserve = 0, flag = 0;
            int parts = count_message_parts(text.data(), (int)text.size(), &reserve, 3, &flag);
            std::vector<std::string> pieces = cut(text, reserve);
            ASSERT_EQ((int)pieces.size(), parts);
            std::string joined;
            for (const auto &p : pieces) {
                EXPECT_NE(p.back(), '\x1B') << at;
                joined += p;
            }
            EXPECT_EQ(joined, text);
        }
    }
}

TEST(Parts, PartBeyondTheEndIsEmpty)
{
    std::string text(200, 'a');
    const char *start = nullptr;
    EXPECT_EQ(split_message_part(&start, text.data(), 200, 7, 2), 0);
    EXPECT_EQ(split_message_part(&start, text.data(), 200, 7, -1), 0);
    EXPECT_EQ(split_message_part(&start, text.data(), 200, 7, 1), 47);
    EXPECT_EQ(start, text.data() + 153);
}

TEST(Parts, Ucs2NeverSplitsASurrogatePair)
{
    // 66 characters, then a pair that would straddle the end of a 134-octet part.
    std::string text;
    for (int i = 0; i < 66; i++)
        text += std::string("\x00\x61", 2);
    text += std::string("\xD8\x3D\xDE\x00", 4);
    for (int i = 0; i < 10; i++)
        text += std::string("\x00\x62", 2);
    EXPECT_EQ(count_ucs2_parts(text.data(), (int)text.size(), 134), 2);
    const char *start;
    EXPECT_EQ(split_ucs2_part(&start, text.data(), (int)text.size(), 134, 0), 132);
    EXPECT_EQ(split_ucs2_part(&start, text.data(), (int)text.size(), 134, 1), 24);
    EXPECT_EQ(start, text.data() + 132);
    EXPECT_EQ(split_ucs2_part(&start, text.data(), (int)text.size(), 134, 2), 0);
    std::string plain(300, 'x');
    EXPECT_EQ(count_ucs2_parts(plain.data(), 300, 134), 3);
}

}   // namespace
