// Memory lines of listed messages and their order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "coding/memory_line.h"
#include "foundation/settings.h"

namespace {

// SMS-DELIVER from sender "123", time stamp 26-12-21 with the hour given as
// its swapped semi-octets ("90" is 09).
std::string deliver(const char *hour, const char *udh_and_text = nullptr)
{
    std::string pdu = std::string("0004039121F300006221") + "12" + hour + "000040";
    pdu += udh_and_text ? udh_and_text : "0141";
    if (udh_and_text)
        pdu[2] = '4';   // header indicator
    return pdu;
}

class MemoryLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        buffer[0] = 0;
        privileged[0] = privileged[1] = 0;
        options.priviledged_numbers = privileged;
    }
    // Sets the privileged prefixes, "9,12" as the configuration writes them.
    void privilege(const char *list) { parse_prefix_list(list, privileged, sizeof(privileged), 24); }
    int line(const std::string &pdu, int slot, int size = (int)sizeof(buffer))
    {
        return memory_sort_line(buffer, size, pdu.c_str(), slot, options);
    }
    char buffer[17921];
    char privileged[256];
    memory_line_options options;
};

TEST_F(MemoryLine, LayoutOfAPlainMessageAndAReport)
{
    ASSERT_EQ(line(deliver("90"), 7), 0);
    ASSERT_EQ(line("0006D60B911326880736F4111011719551401110117195714000", 12), 0);
    ASSERT_EQ(strlen(buffer), 140u);
    EXPECT_EQ(std::string(buffer, 70),
              "007 Z 26-12-21 09:00:00 123                             999 001/001 i\n");
    EXPECT_EQ(std::string(buffer + 70, 70),
              "012 Z 11-01-11 17:59:15 31628870634                     999 001/001 r\n");
}

TEST_F(MemoryLine, ConcatenationAndPriority)
{
    privilege("9,12");
    ASSERT_EQ(line(deliver("10", "090500032A0302"
                                 "9069"),
                   1),
              0);
    EXPECT_EQ(std::string(buffer + 4, 1), "B");
    EXPECT_EQ(std::string(buffer + 56, 11), "042 002/003");
    privilege("1");
    ASSERT_EQ(line(deliver("10"), 2), 0);
    EXPECT_EQ(buffer[70 + 4], 'A');
}

TEST_F(MemoryLine, Failures)
{
    EXPECT_EQ(line("00ZZ", 1), 1);
    EXPECT_EQ(line(deliver("10", "090500022A03"
                                 "029069"),
                   1),
              2);
    // No room for one more line and its NUL.
    EXPECT_EQ(line(deliver("10"), 1, 70), 4);
    EXPECT_EQ(line(deliver("10"), 1, 71), 0);
    EXPECT_STREQ(buffer + 70, "");
    EXPECT_EQ(line(deliver("10"), 1000), 1);
}

TEST_F(MemoryLine, SortByPriorityThenTime)
{
    privilege("9");
    // Hours as swapped semi-octets: "21" is 12 o'clock.
    line(deliver("21"), 1);
    line(deliver("80"), 2);
    line("0004039119F300006221121100004001"
         "41",
         3);   // sender 91: priority A
    line(deliver("01"), 4);
    sort_memory_lines(buffer);
    std::string slots;
    for (size_t i = 0; i < strlen(buffer); i += 70)
        slots += std::string(buffer + i, 3) + " ";
    EXPECT_EQ(slots, "003 002 004 001 ");
    char one[80];
    strcpy(one, std::string(buffer, 70).c_str());
    sort_memory_lines(one);
    EXPECT_EQ(std::string(one), std::string(buffer, 70));
}

}   // namespace
