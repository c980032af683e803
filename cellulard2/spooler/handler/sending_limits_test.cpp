// Sending limits and administrative messages of a modem handler: the message
// limit counter, continuous-sending runs, the main process's requests, and
// alerts sent to the simulated modem as real SMS-SUBMIT PDUs.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "foundation/shared_request.h"
#include "foundation/stats.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "spooler/handler/admin_message.h"
#include "spooler/spooler_test_support.h"
#include "spooler/handler/sending_limits.h"
#include "spooler/send/send_part.h"
#include "support/submit_pdu.h"

namespace {

// Checks the limits that pace a modem handler and the alerts it sends to the administrator. The
// limit functions get start times placed before or after the current monotonic second, so no test
// waits for a period to pass. Alerts go through the sending code to a simulated modem, and the
// PDUs it received are decoded to compare number, text and length. The alert count and the shared
// request outlive a single call, so tests reset them wherever an earlier step could influence the
// next.
class SendingLimits : public HandlerTestBase {};

// Starts each test with a cleared alert count and only the global administrator number set, so an
// alert goes to 358401111111 unless the test changes that.
class AdminMessages : public SimulatedModemTest {
protected:
    void SetUp() override
    {
        SimulatedModemTest::SetUp();
        admin_message_reset();
        copy_text(global_settings.admin_to, sizeof global_settings.admin_to, "358401111111");
        device_settings[0].admin_to[0] = 0;
        device_settings[0].send_retries = 2;
        global_settings.errorsleeptime = 0;
    }

    // Decodes everything the simulated modem has received since the test began. The list grows
    // through a test and admin_message_reset does not shorten it, so expected sizes are running
    // totals.
    std::vector<submit> sent() const
    {
        std::vector<submit> out;
        for (const auto &pdu : sim.sent_pdus())
            out.push_back(decode_submit(pdu));
        return out;
    }
};

int count_of(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

}   // namespace

TEST_F(SendingLimits, CounterClearsWhenItsPeriodIsOver)
{
    time_t now = mono_seconds();
    // With a period of 60, a start 30 seconds ago is still inside it, while one exactly 60 seconds
    // ago is over, because the end is not part of the period. Period 0 switches clearing off
    // however old the start is.
    struct {
        int period;
        time_t start;
        int counter;
        bool cleared;
        bool logged;
    } cases[] = {
        {0, now - 3600, 3, false, false},   // never cleared
        {60, now - 30, 3, false, false},  {60, now - 60, 3, true, true},
        {60, now - 61, 0, true, false},     // nothing counted: cleared silently, a new period
        {60, now + 86400, 2, true, true},   // the clock was set back a day
    };
    for (const auto &c : cases) {
        clear_log();
        device_settings[0].message_count_clear = c.period;
        // The function writes through its pointers, so it works on copies and the table keeps the
        // values to compare with.
        time_t start = c.start;
        int counter = c.counter;
        check_message_count_clear(&start, &counter);
        EXPECT_EQ(counter, c.cleared ? 0 : c.counter) << c.period << " " << c.start - now;
        // A cleared period restarts at the current second, which differs from the start in each
        // cleared case, so a changed start proves that a new period began.
        EXPECT_EQ(start != c.start, c.cleared) << c.period << " " << c.start - now;
        std::string line = "Message limit counter cleared, it was " + std::to_string(c.counter) + ".";
        EXPECT_EQ(log_text().find(line) != std::string::npos, c.logged) << log_text();
    }
}

TEST_F(SendingLimits, ContinuousSendingRunEndsAfterItsTime)
{
    time_t now = mono_seconds();
    // Only -1 in the modem's own setting falls back to the global one. Its 0 and -7 replace the
    // global 300 and, not being positive, mean no limit. The last row ends a run in which nothing
    // was sent; the average is then skipped, as it would divide by zero.
    struct {
        int global, own;
        time_t started;
        int sent;
        int ends;
    } cases[] = {
        {300, -1, now - 299, 5, 0}, {300, -1, now - 300, 40, 1}, {0, -1, now - 100000, 5, 0},   // 0: no limit
        {300, 60, now - 60, 5, 1},   // the modem's own value replaces the global one
        {300, 0, now - 1000, 5, 0}, {300, -7, now - 1000, 5, 0},   // negative: no limit
        {10, -1, now - 10, 0, 1},
    };
    for (const auto &c : cases) {
        global_settings.max_continuous_sending = c.global;
        device_settings[0].max_continuous_sending = c.own;
        EXPECT_EQ(max_continuous_sending_reached(c.started, c.sent), c.ends)
            << c.global << " " << c.own << " " << now - c.started;
    }
    clear_log();
    global_settings.max_continuous_sending = 300;
    device_settings[0].max_continuous_sending = -1;
    // 300 seconds for 40 messages gives the 7.5 seconds per message expected in the log.
    ASSERT_EQ(max_continuous_sending_reached(now - 300, 40), 1);
    std::string log = log_text();
    EXPECT_NE(log.find("Max continuous sending time reached, will do other tasks and then continue."),
              std::string::npos);
    EXPECT_NE(log.find("Sent 40 messages in 300 sec. Average time for one message: 7.5 sec."),
              std::string::npos)
        << log;
}

TEST_F(AdminMessages, LimitNoticeGoesOnceToTheAdministrator)
{
    device_settings[0].message_limit = 3;
    int quick = 0, failures = 0;
    // Counters 1 and 2 are below the limit, 3 equals it and sends the notice, and 4 no longer
    // equals it, so exactly one message arrives.
    for (int counter = 1; counter <= 4; counter++)
        check_message_limit_reached(&quick, &failures, counter);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u) << log_text();
    EXPECT_EQ(s[0].number, "358401111111");
    EXPECT_EQ(s[0].text, "Quorad3: LTE1: Message limit 3 is reached.");
    EXPECT_EQ(count_of(log_text(), "Message limit 3 is reached."), 2);   // the warning and the text sent
    EXPECT_EQ(quick, 0);                                                 // read, never changed
}

TEST_F(AdminMessages, RequestForThisModemIsTakenOnceAndSent)
{
    ASSERT_TRUE(shared_request_init());
    int quick = 0, failures = 0;
    // The name must match in full up to the space: LTE10 does not pass for LTE1. A bare LTE1 with
    // no text is not taken either, which check_admin_request relies on when it steps past the
    // first space without testing that there is one.
    struct {
        const char *request;
        bool taken;
    } cases[] = {
        {"LTE2 Quo3: mainprocess, for the other modem", false},
        {"LTE10 Quo3: mainprocess, a longer name", false},
        {"LTE1", false},
        {"LTE1 Quo3: mainprocess, problem with eventhandler, result 3", true},
    };
    size_t expected = 0;
    for (const auto &c : cases) {
        // A request that is not taken stays pending, so the slot is emptied before the next one is
        // placed.
        ASSERT_TRUE(shared_request_init());
        ASSERT_TRUE(shared_request_place(c.request));
        check_admin_request(&quick, &failures);
        EXPECT_EQ(shared_request_pending(), c.taken ? 0 : 1) << c.request;
        // Adds 1 for a taken request and 0 otherwise, so a refused one must leave the number of
        // sent messages unchanged.
        expected += c.taken;
        ASSERT_EQ(sent().size(), expected) << c.request;
    }
    EXPECT_EQ(sent().back().text, "Quo3: mainprocess, problem with eventhandler, result 3");
    EXPECT_NE(log_text().find("Mainprocess asked to send: Quo3: mainprocess, problem"), std::string::npos);
    // Taken before it was sent: a second look sends nothing again.
    check_admin_request(&quick, &failures);
    EXPECT_EQ(sent().size(), expected);
    // Leaves no request behind for the tests that follow.
    shared_request_init();
}

TEST_F(AdminMessages, DestinationAndAlertLimitWindow)
{
    int quick = 0;
    // The modem's own number wins over the global one.
    copy_text(device_settings[0].admin_to, sizeof device_settings[0].admin_to, "358402222222");
    send_admin_message(&quick, "one");
    // No destination at all: nothing, silently.
    device_settings[0].admin_to[0] = 0;
    global_settings.admin_to[0] = 0;
    send_admin_message(&quick, "nowhere");
    auto s = sent();
    // Only "one" was sent; the call without a destination added neither a message nor a log line.
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].number, "358402222222");
    EXPECT_EQ(log_text().find("nowhere"), std::string::npos);

    // Limit 2 without clearing: the third of the process is only logged.
    admin_message_reset();
    copy_text(global_settings.admin_to, sizeof global_settings.admin_to, "358401111111");
    device_settings[0].adminmessage_limit = 2;
    device_settings[0].adminmessage_count_clear = 0;
    for (const char *text : {"a1", "a2", "a3"})
        send_admin_message(&quick, text);
    // The total is 3 because "one" from the first half still counts: one, a1 and a2 were sent, a3
    // was not.
    EXPECT_EQ(sent().size(), 3u);
    EXPECT_NE(log_text().find("Alert limit reached, did not send: a3"), std::string::npos);
}

TEST_F(AdminMessages, AlertWindowClearsAfterItsTime)
{
    int quick = 0;
    // With a limit of 1, the single alert handed to admin_message_reset below already fills the
    // window. The reset takes the time the window began and the count so far.
    device_settings[0].adminmessage_limit = 1;
    device_settings[0].adminmessage_count_clear = 3600;   // 60 minutes, held in seconds
    time_t now = mono_seconds();
    // One alert sent within the hour: the next is refused.
    admin_message_reset(now - 1800, 1);
    send_admin_message(&quick, "refused");
    EXPECT_EQ(sent().size(), 0u);
    EXPECT_NE(log_text().find("Alert limit reached, did not send: refused"), std::string::npos);
    // The first alert after the hour clears the count and is sent.
    admin_message_reset(now - 3600, 1);
    // The window began exactly 3600 seconds ago, which already counts as over: the count drops
    // from 1 to 0 and leaves room for this alert.
    send_admin_message(&quick, "after the window");
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].text, "after the window");
    EXPECT_NE(log_text().find("Alert limit counter cleared, it was 1."), std::string::npos);
}

TEST_F(AdminMessages, LongTextIsCutToOnePart)
{
    int quick = 0;
    // One part holds 160 septets. 159 letters plus a two-septet brace would need 161, so the cut
    // falls before the brace and leaves 159. With 158 letters the brace just fits at 160 and only
    // the x is lost; without the x nothing is cut.
    struct {
        std::string text;
        int septets;
        bool cut;
    } cases[] = {
        {std::string(160, 'a'), 160, false},
        {std::string(255, 'b'), 160, true},
        // An extension character takes two septets and is never parted at the cut.
        {std::string(159, 'c') + "{x", 159, true},
        {std::string(158, 'd') + "{x", 160, true},
        {std::string(158, 'e') + "{", 160, false},
    };
    size_t n = 0;
    for (const auto &c : cases) {
        clear_log();
        // Each case starts with a fresh alert count, so the alert limit cannot stop a later one.
        admin_message_reset();
        send_admin_message(&quick, c.text.c_str());
        auto s = sent();
        // One more PDU per case, no matter how long the text: the excess is dropped and not sent
        // as a second part.
        ASSERT_EQ(s.size(), ++n) << c.text;
        EXPECT_EQ(s.back().udl, c.septets) << c.text;
        EXPECT_EQ(log_text().find("longer than one SMS") != std::string::npos, c.cut) << c.text;
    }
}

TEST_F(AdminMessages, RetriesPdusAndPortAreLeftAsFound)
{
    int quick = 0;
    // send_retries 0: still three tries.
    device_settings[0].send_retries = 0;
    // The first two AT+CMGS commands are refused, so the message gets through only if a third try
    // is made.
    ASSERT_TRUE(sim.fault("cms:500 match=^AT\\+CMGS times=2"));
    global_settings.store_sent_pdu = 1;
    device_settings[0].keep_open = 0;
    // The port has to be closed beforehand, or the last check could not show that the send closed
    // what it had opened.
    ASSERT_LT(modem_handle, 0);
    send_admin_message(&quick, "retried");
    EXPECT_EQ(sent().size(), 1u) << log_text();
    int tries = 0;
    for (const auto &c : sim.commands())
        tries += c.compare(0, 7, "AT+CMGS") == 0;
    // Two refused tries and the accepted one, though send_retries is 0.
    EXPECT_EQ(tries, 3);
    EXPECT_EQ(global_settings.store_sent_pdu, 1);   // and the setting is back
    EXPECT_LT(modem_handle, 0);                     // opened for the send, closed again
}
