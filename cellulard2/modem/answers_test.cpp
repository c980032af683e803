#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/stats.h"
#include "modem/modem.h"
#include "modem/port.h"

namespace {

TEST(answer_field, FieldsAfterTheFirstColon)
{
    struct row {
        const char *answer;
        int n;
        int size;
        const char *expected;
    } rows[] = {
        {"+CPMS: \"SM\",3,30,\"SM\",3,30", 2, 16, "3"},
        {"+CPMS: \"SM\",3,30,\"SM\",3,30", 1, 16, "SM"},
        {"+CPMS: \"SM\",3,30,\"SM\",3,30", 3, 16, "30"},
        {"+CPMS: \"SM\",3,30", 4, 16, ""},                  // missing
        {"+CSQ: 20,99\r\n\r\nOK\r\n", 2, 16, "99"},         // the line end ends the field
        {"+COPS: 0,0,\"Op, Name\",7", 3, 16, "Op, Name"},   // comma inside quotes
        {"+COPS: 0,0,\"Operator Name\",7", 3, 8, ""},       // does not fit
        {"+CREG:    0,  5", 2, 16, "5"},                    // leading blanks go
        {"no colon here", 1, 16, ""},
        {"+CSCA: \"+358405202000\",145", 1, 16, "+358405202000"},
    };
    for (const row &r : rows) {
        char buffer[64] = "stale";
        get_answer_field(r.answer, r.n, buffer, r.size);
        EXPECT_STREQ(buffer, r.expected) << r.answer << " field " << r.n;
    }
}

TEST(answer_error_text, KnownCodesOnly)
{
    struct row {
        const char *answer;
        const char *expected;
    } rows[] = {
        {"\r\n+CMS ERROR: 500\r\n", "unknown error"},
        {"+CMS ERROR: 304", "invalid PDU mode parameter"},
        {"+CME ERROR: 16", "incorrect password"},
        {"+CME ERROR: 10", "SIM not inserted"},
        {"+CME ERROR: SIM not inserted", ""},   // verbose form carries no code
        {"+CMS ERROR: 4711", ""},
        {"ERROR", ""},
        {"OK", ""},
    };
    for (const row &r : rows)
        EXPECT_STREQ(gsm_error_text(r.answer), r.expected) << r.answer;
}

TEST(answer_masking, SecretsNeverReachTheLog)
{
    struct row {
        const char *command;
        const char *logged;
    } rows[] = {
        {"AT+CPIN=\"1234\"\r", "AT+CPIN=\"****\""},
        {"at+cpin=\"12345678\",\"1234\"\r", "at+cpin=\"****\""},
        {"AT+CPIN?\r", "AT+CPIN?\r"},
        {"AT+CPWD=\"SC\",\"1111\",\"2222\"\r", "AT+CPWD=\"****\""},
        {"AT+CSQ\r", "AT+CSQ\r"},
    };
    for (const row &r : rows) {
        char out[128];
        mask_command_for_log(r.command, out, sizeof out);
        EXPECT_STREQ(out, r.logged) << r.command;
    }
}

TEST(answer_signal, StoresStrengthAndErrorRate)
{
    struct row {
        answer_outcome outcome;
        const char *answer;
        int ssi, ber;
    } rows[] = {
        {ANSWER_OK, "+CSQ: 20,99\r\n\r\nOK", 20, 99},
        {ANSWER_OK, "\r\n+CSQ: 31,0\r\nOK", 31, 0},
        {ANSWER_TIMEOUT, "+CSQ: 99,99", 99, 99},
    };
    process_id = 1;
    for (const row &r : rows) {
        device_stats[1].ssi = device_stats[1].ber = -1;
        explain_signal_quality(7, 0, r.outcome, r.answer, 0);
        EXPECT_EQ(device_stats[1].ssi, r.ssi) << r.answer;
        EXPECT_EQ(device_stats[1].ber, r.ber) << r.answer;
    }
    device_stats[1].ssi = -1;
    explain_signal_quality(7, 0, ANSWER_ERROR, "+CSQ: 12,3\r\n+CME ERROR: 100", 0);   // an error answer is no report
    EXPECT_EQ(device_stats[1].ssi, -1);
    process_id = -1;
}

TEST(answer_line_breaks, EveryCrAndLfReplaced)
{
    char text[] = "\r\n+CSQ: 20,99\r\n\r\nOK\r\n";
    replace_line_breaks(text, ' ');
    EXPECT_STREQ(text, "  +CSQ: 20,99    OK  ");
}

TEST(timeout_classes, MultipliersOfReadTimeout)
{
    set_defaults();
    process_id = 0;
    current_device().read_timeout = 5;
    struct row {
        const char *name;
        int seconds;
    } rows[] = {
        {"askpin", 10}, {"atd", 120}, {"cmgl", 60},   {"cmgs", 10},
        {"cusd", 15},   {"pdu", 60},  {"default", 5}, {"7", 35},
    };
    for (const row &r : rows) {
        timeout_class timeout = TIMEOUT_STOP;
        ASSERT_TRUE(timeout_class_named(r.name, &timeout)) << r.name;
        EXPECT_EQ(read_timeout_seconds(timeout), r.seconds) << r.name;
    }
    // A class the table does not know is no class at all.
    timeout_class timeout = TIMEOUT_STOP;
    EXPECT_FALSE(timeout_class_named("no-such-class", &timeout));
    EXPECT_FALSE(timeout_class_named("", &timeout));
    EXPECT_EQ(timeout, TIMEOUT_STOP);
    current_device().read_timeout = 0;   // an unusable unit falls back to 5 s
    EXPECT_EQ(read_timeout_seconds(TIMEOUT_DEFAULT), 5);
    process_id = -1;
}

TEST(port_device, TcpAddressForms)
{
    struct row {
        const char *device;
        int tcp;
        const char *host, *port;
    } rows[] = {
        {"@127.0.0.1:5000", 1, "127.0.0.1", "5000"},
        {"@modem.local:2001", 1, "modem.local", "2001"},
        {"@[::1]:7000", 1, "::1", "7000"},
        {"127.0.0.1:5001", 1, "127.0.0.1", "5001"},
        {"/dev/ttyUSB2", 0, "", ""},
        {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", 0, "", ""},
        {"@host", 0, "", ""},
        {"@host:", 0, "", ""},
        {"@:5000", 0, "", ""},
        {"@host:50x0", 0, "", ""},
    };
    for (const row &r : rows) {
        tcp_address address{};
        EXPECT_EQ(parse_tcp_device(r.device, &address), r.tcp) << r.device;
        if (r.tcp) {
            EXPECT_STREQ(address.host, r.host);
            EXPECT_STREQ(address.port, r.port);
        }
    }
}

TEST(port_device, BaudRates)
{
    EXPECT_NE(baud_constant(115200), 0u);
    EXPECT_NE(baud_constant(9600), 0u);
    EXPECT_NE(baud_constant(921600), 0u);
    EXPECT_EQ(baud_constant(115201), 0u);
    EXPECT_EQ(baud_constant(0), 0u);
}

}   // namespace
