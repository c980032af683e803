// Routed messages: what the modem link saved is written through the writer
// of received files with its event, and the saved text is emptied (or keeps
// what could not be written, within its bound).
#include "spooler/receive/routed_messages.h"

#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "foundation/stats.h"
#include "foundation/text.h"
#include "modem/modem.h"
#include "spooler/receive/receive_spool_test_support.h"
#include "support/deliver_pdu.h"
#include "support/dir_list.h"

namespace {

const char *const REPORT_PDU = "079153485002020006050C91534810325476622152010000006221520100500000";

class RoutedMessages : public ReceiveSpoolTest {
protected:
    void SetUp() override
    {
        ReceiveSpoolTest::SetUp();
        memset(&device_stats[0], 0, sizeof device_stats[0]);
        events = dir + "/events";
        std::string handler = dir + "/handler";
        write_file(handler, "#!/bin/sh\necho \"$1 $2\" >> '" + events + "'\n");
        chmod(handler.c_str(), 0755);
        copy_text(global_settings.eventhandler, PATH_TEXT, handler.c_str());
    }
    void TearDown() override
    {
        free(saved_routed_messages);
        saved_routed_messages = nullptr;
        ReceiveSpoolTest::TearDown();
    }

    void save(const std::string &text)
    {
        free(saved_routed_messages);
        saved_routed_messages = strdup(text.c_str());
    }

    std::vector<std::string> event_words() const
    {
        std::vector<std::string> words;
        std::istringstream in(read_file(events));
        for (std::string line; std::getline(in, line);)
            words.push_back(line.substr(0, line.find(' ')));
        return words;
    }

    std::string events;
};

std::string single(const std::string &text)
{
    deliver_spec spec;
    spec.text = text;
    return deliver_pdu(spec);
}

std::string part(int n, const std::string &text)
{
    deliver_spec spec;
    spec.udh = concat_udh(0x77, 3, n);
    spec.text = text;
    return deliver_pdu(spec);
}

TEST_F(RoutedMessages, EachSavedLineBecomesAFileWithItsEventInOrder)
{
    save(single("First") + "\n" + REPORT_PDU + "\n" + single("Second") + "\n");
    handle_routed_messages();
    EXPECT_EQ(saved_routed_messages, nullptr);
    EXPECT_EQ(visible_names(incoming).size(), 2u);
    EXPECT_EQ(visible_names(report).size(), 1u);
    EXPECT_EQ(event_words(), (std::vector<std::string>{"RECEIVED", "REPORT", "RECEIVED"}));
    EXPECT_EQ(device_stats[0].received, 3);
    EXPECT_NE(log_text().find("Handling saved routed messages / status reports"), std::string::npos);
}

TEST_F(RoutedMessages, RoutedPartsGoThroughTheStorageAndMakeOneMessage)
{
    save(part(3, "three.") + "\n" + part(1, "One ") + "\n");
    handle_routed_messages();
    EXPECT_EQ(visible_names(incoming), std::vector<std::string>{"LTE1-concatenated"});
    EXPECT_TRUE(event_words().empty());
    // A piece without its line feed is not a whole line yet.
    save(part(2, "two ") + "\n" + single("cut"));
    handle_routed_messages();
    EXPECT_EQ(saved_routed_messages, nullptr);
    std::vector<std::string> names = visible_names(incoming);
    ASSERT_EQ(names.size(), 1u);
    std::string file = read_file(incoming + "/" + names[0]);
    EXPECT_EQ(body(file), "One two three.");
    EXPECT_EQ(event_words(), std::vector<std::string>{"RECEIVED"});
}

TEST_F(RoutedMessages, WhatCannotBeWrittenStaysSavedAheadOfNewerLines)
{
    copy_text(global_settings.incoming, PATH_TEXT, (dir + "/missing").c_str());
    const std::string lost = single("Keep me");
    save(lost + "\n" + REPORT_PDU + "\n");
    handle_routed_messages();
    ASSERT_NE(saved_routed_messages, nullptr);
    EXPECT_EQ(std::string(saved_routed_messages), lost + "\n");
    EXPECT_EQ(visible_names(report).size(), 1u);
    // Every saved line counts once: the one not written now, and not again when it is.
    EXPECT_EQ(device_stats[0].received, 2);

    copy_text(global_settings.incoming, PATH_TEXT, incoming.c_str());
    handle_routed_messages();
    EXPECT_EQ(saved_routed_messages, nullptr);
    EXPECT_EQ(visible_names(incoming).size(), 1u);
    EXPECT_EQ(device_stats[0].received, 2);
}

TEST_F(RoutedMessages, TheSavedTextIsBoundedByDroppingTheOldestLines)
{
    std::string text;
    std::string line(1000, 'A');
    for (int i = 0; i < 70; i++)
        text += line + "\n";
    text += "FFFF\n";
    save(text);
    bound_saved_routed_messages();
    ASSERT_NE(saved_routed_messages, nullptr);
    std::string left = saved_routed_messages;
    EXPECT_LE(left.size(), (size_t)SAVED_ROUTED_LIMIT);
    EXPECT_EQ(left.size(), 65u * 1001 + 5);
    EXPECT_EQ(left.substr(left.size() - 5), "FFFF\n");
    EXPECT_NE(log_text().find("Saved routed messages exceed 65536 bytes, dropped the oldest: AAA"),
              std::string::npos);
}

}   // namespace
