// Header checks and the option merge of the file sender.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/test_dir.h"
#include "foundation/text.h"
#include "spooler/send/send_file.h"

namespace {

class SendFileOptions : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_defaults();
        process_id = 0;
        strcpy(device_settings[0].name, "LTE1");
        memset(&request, 0, sizeof(request));
        strcpy(request.path, "/spool/checked/msg");
        fresh_header(request.header);
    }

    static void fresh_header(outgoing_header &h)
    {
        memset(&h, 0, sizeof(h));
        strcpy(h.to, "358401234567");
        h.alphabet = 0;
        h.with_udh = -1;
        h.report = -1;
        h.autosplit = -1;
        h.validity = -1;
        h.to_toa = -1;
        h.retries = -1;
        h.reply_path = -1;
        h.message_class = -1;
        h.dcs = -1;
        h.language = -2;
        h.language_ext = -2;
    }

    send_request request;
};

}   // namespace

TEST_F(SendFileOptions, ChecksRefuseUnusableHeadersInOrder)
{
    struct {
        void (*change)(outgoing_header &);
        const char *fail_reason;
    } cases[] = {
        {[](outgoing_header &h) {
             h.to[0] = 0;
             h.alphabet = 4;
         },
         "No destination"},
        {[](outgoing_header &h) { h.text_is_pdu = 1; }, "Invalid key (To) for text_is_pdu"},
        {[](outgoing_header &h) {
             h.alphabet = 4;
             h.to_toa = -2;
         },
         "Invalid alphabet"},
        {[](outgoing_header &h) { h.to_toa = -2; }, "Invalid number type"},
        {[](outgoing_header &h) { h.message_reference = 256; }, "Invalid message reference"},
        {[](outgoing_header &h) { h.message_reference = -1; }, "Invalid message reference"},
        {[](outgoing_header &h) { h.language_ext = -1; }, "Invalid language/language_ext"},
        {[](outgoing_header &h) {
             copy_text(h.include_error, sizeof h.include_error, "Included file refused: not a regular file");
         },
         "Included file refused: not a regular file"},
    };
    for (const auto &c : cases) {
        fresh_header(request.header);
        request.fail_reason[0] = 0;
        request.result = 0;
        c.change(request.header);
        EXPECT_EQ(check_send_request(request), 0) << c.fail_reason;
        EXPECT_STREQ(request.fail_reason, c.fail_reason);
        EXPECT_EQ(request.result, SEND_FILE_REFUSED);
    }
}

TEST_F(SendFileOptions, UsableHeaderPassesAndTextIsPduNeedsTheModemKey)
{
    EXPECT_EQ(check_send_request(request), 1);
    EXPECT_EQ(request.result, 0);

    strcpy(device_settings[0].text_is_pdu_key, "PDUKEY");
    strcpy(request.header.to, "PDUKEY");
    request.header.text_is_pdu = 1;
    EXPECT_EQ(check_send_request(request), 1);
}

TEST_F(SendFileOptions, MergeTakesModemDefaultsAndHonoursOverrides)
{
    struct {
        const char *what;
        void (*setup)(device_settings_record &, outgoing_header &);
        void (*check)(const send_request &);
    } cases[] = {
        {"ping asks for a report and is never split",
         [](device_settings_record &d, outgoing_header &h) {
             h.ping = 1;
             d.report = -2;
         },
         [](const send_request &r) {
             EXPECT_EQ(r.header.report, 1);
             EXPECT_EQ(r.header.autosplit, 0);
         }},
        {"report disabled on the modem wins over the file",
         [](device_settings_record &d, outgoing_header &h) {
             h.report = 1;
             d.report = -2;
         },
         [](const send_request &r) { EXPECT_EQ(r.header.report, 0); }},
        {"no Report: takes the modem's setting",
         [](device_settings_record &d, outgoing_header &) { d.report = 1; },
         [](const send_request &r) { EXPECT_EQ(r.header.report, 1); }},
        {"no Reply_path: takes the modem's setting",
         [](device_settings_record &d, outgoing_header &) { d.reply_path = 1; },
         [](const send_request &r) { EXPECT_EQ(r.header.reply_path, 1); }},
        {"binary data carries its own header by default",
         [](device_settings_record &, outgoing_header &h) { h.alphabet = 1; },
         [](const send_request &r) {
             EXPECT_EQ(r.header.with_udh, 1);
             EXPECT_EQ(r.own_udh, 1);
         }},
        {"a system message has no own header",
         [](device_settings_record &, outgoing_header &h) {
             h.alphabet = 1;
             h.system_message = 1;
         },
         [](const send_request &r) {
             EXPECT_EQ(r.header.with_udh, 0);
             EXPECT_EQ(r.own_udh, 0);
         }},
        {"UDH-DATA on a text: header on, own header on, never split",
         [](device_settings_record &, outgoing_header &h) { strcpy(h.udh_data, "05 00 03 01 02 01"); },
         [](const send_request &r) {
             EXPECT_EQ(r.header.with_udh, 1);
             EXPECT_EQ(r.own_udh, 1);
             EXPECT_EQ(r.header.autosplit, 0);
         }},
        {"UDH: no with UDH-DATA still sends the header, not as own data",
         [](device_settings_record &, outgoing_header &h) {
             h.with_udh = 0;
             strcpy(h.udh_data, "00");
         },
         [](const send_request &r) {
             EXPECT_EQ(r.header.with_udh, 1);
             EXPECT_EQ(r.own_udh, 0);
         }},
        {"no Autosplit: takes the global setting",
         [](device_settings_record &, outgoing_header &) { global_settings.autosplit = 2; },
         [](const send_request &r) { EXPECT_EQ(r.header.autosplit, 2); }},
        {"a ready PDU is binary, unsplit and without headers",
         [](device_settings_record &, outgoing_header &h) {
             h.text_is_pdu = 1;
             h.hex = 1;
             strcpy(h.udh_data, "00");
         },
         [](const send_request &r) {
             EXPECT_EQ(r.header.alphabet, 1);
             EXPECT_EQ(r.header.hex, 0);
             EXPECT_EQ(r.header.autosplit, 0);
             EXPECT_EQ(r.header.with_udh, 0);
             EXPECT_EQ(r.own_udh, 0);
             EXPECT_STREQ(r.header.udh_data, "");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set_defaults();
        strcpy(device_settings[0].name, "LTE1");
        fresh_header(request.header);
        request.own_udh = -5;
        c.setup(device_settings[0], request.header);
        merge_send_options(request);
        c.check(request);
    }
}

// The handler checks the destination against the lists again: a file rewritten
// after its check, or put into the queue without one, is refused, not sent.
TEST_F(SendFileOptions, TheListsAreCheckedAgainBeforeSending)
{
    test_dir dir;
    std::string black = dir.write("black", "# numbers\n4915550000666\n");
    std::string white = dir.write("white", "358\n[A]\n46\n");
    struct {
        const char *to;
        const char *blacklist;
        const char *whitelist;
        const char *fail_reason;   // "" passes
    } cases[] = {
        {"4915550000666", black.c_str(), "", "Destination is blacklisted"},
        {"4915550000666", "", white.c_str(), "Destination is not whitelisted"},
        {"358401234567", black.c_str(), white.c_str(), ""},
        {"46701234567", "", white.c_str(), ""},
        {"4915550000666", "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.to);
        strcpy(global_settings.blacklist, c.blacklist);
        strcpy(global_settings.whitelist, c.whitelist);
        fresh_header(request.header);
        strcpy(request.header.to, c.to);
        request.fail_reason[0] = 0;
        request.result = 0;
        EXPECT_EQ(check_send_request(request), c.fail_reason[0] ? 0 : 1);
        EXPECT_STREQ(request.fail_reason, c.fail_reason);
    }
    global_settings.blacklist[0] = 0;
    global_settings.whitelist[0] = 0;
}
