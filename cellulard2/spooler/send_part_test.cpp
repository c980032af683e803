// Helpers of the part sender: the AT+CMGS length, the message reference and
// how references collect, and the echo check.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "spooler/send_part.h"

TEST(SendPartLength, CountsOctetsAfterTheServiceCentreField)
{
    struct {
        const char *pdu;
        const char *mode;
        int expected;
    } cases[] = {
        // Empty service-centre field: the whole PDU less its "00" octet.
        {"0001000B915121551532F400000CC8F79D9C07E54F61363B04", "new", 24},
        // A service-centre field of 7 octets (length octet 07) is left out whole.
        {"07915121551532F411000B915121551532F40000AA01C8", "new", 15},
        // Mode "old" has no service-centre field: every octet counts.
        {"11000B915121551532F40000AA01C8", "old", 15},
        {"11000B915121551532F40000AA01C8", "OLD", 15},
        {"", "new", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cmgs_length(c.pdu, c.mode), c.expected) << c.pdu << " " << c.mode;
}

TEST(SendPartReference, TakesTheTextAfterCmgsUpToTheLineEnd)
{
    struct {
        const char *answer;
        int found;
        const char *reference;
    } cases[] = {
        {"\r\n+CMGS: 7\r\n\r\nOK\r\n", 1, "7"},
        {"+CMGS:   123\r\nOK", 1, "123"},
        {"+CMGS: 45\nOK", 1, "45"},
        {"+CMGS: 9", 1, "9"},
        {"OK\r\n", 0, ""},
        // A reference longer than the field is cut, never copied past it.
        {"+CMGS: 12345678901234567890\r\nOK", 1, "123456789"},
    };
    for (const auto &c : cases) {
        char reference[10];
        memset(reference, 'x', sizeof(reference));
        EXPECT_EQ(extract_message_reference(c.answer, reference, sizeof(reference)), c.found) << c.answer;
        EXPECT_STREQ(reference, c.reference) << c.answer;
    }
}

TEST(SendPartReference, MessageidsSettingChoosesWhichReferencesAreKept)
{
    struct {
        int messageids;
        const char *expected;
    } cases[] = {
        {1, "12"},
        {2, "14"},
        {3, "12 13 14"},
        {0, ""},
    };
    for (const auto &c : cases) {
        char ids[4096] = "";
        for (const char *ref : {"12", "13", "14"})
            store_message_reference(ids, sizeof(ids), ref, c.messageids);
        EXPECT_STREQ(ids, c.expected) << "messageids " << c.messageids;
    }
}

TEST(SendPartReference, CollectingStaysInsideTheBuffer)
{
    char ids[8] = "";
    for (int i = 0; i < 10; i++)
        store_message_reference(ids, sizeof(ids), "123", 3);
    EXPECT_EQ(strlen(ids), 7u);
    EXPECT_STREQ(ids, "123 123");
}

TEST(SendPartVerify, EchoCheckFindsExactInOrderAndBrokenEchoes)
{
    struct {
        const char *expected;
        const char *answer;
        int result;
        int matched;
    } cases[] = {
        {"0011AB", "> 0011AB\r\n+CMGS: 1\r\nOK", 0, 0},
        {"0011AB", "> 00\r\n11A\r\nB\r\nOK", 1, 6},
        {"0011AB", "> 0011\r\nOK", -1, 4},
        {"0011AB", "", -1, 0},
    };
    for (const auto &c : cases) {
        int matched = -1;
        EXPECT_EQ(verify_pdu_echo(c.expected, c.answer, &matched), c.result) << c.answer;
        EXPECT_EQ(matched, c.matched) << c.answer;
    }
}

TEST(SendPartRetries, FileValueBoundedModemValueKept)
{
    struct {
        int retries;
        int send_retries;
        int expected;
    } cases[] = {
        {-1, 2, 2},
        {-1, 0, 0},
        {0, 5, 0},
        {7, 2, 7},
        {SEND_PART_MAX_RETRIES, 2, SEND_PART_MAX_RETRIES},
        // A header asking for millions of attempts would keep the modem on one part.
        {SEND_PART_MAX_RETRIES + 1, 2, SEND_PART_MAX_RETRIES},
        {2147483647, 2, SEND_PART_MAX_RETRIES},
    };
    for (const auto &c : cases)
        EXPECT_EQ(part_retry_limit(c.retries, c.send_retries), c.expected) << c.retries << " " << c.send_retries;
}
