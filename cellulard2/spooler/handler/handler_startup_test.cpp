// Handler start-up: the start and settings lines, the settling of settings
// that contradict each other, and the receive buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "spooler/spooler_test_support.h"
#include "spooler/handler/handler_startup.h"
#include "spooler/state/handler_state.h"

namespace {

class HandlerStartup : public HandlerTestBase {};

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

}   // namespace

TEST_F(HandlerStartup, StartLineNamesTheModeAtItsLevel)
{
    std::string pid = std::to_string(getpid());
    struct {
        int outgoing;
        int incoming;
        const char *line;
    } cases[] = {
        {1, 0, ",5, LTE1: Modem handler 0 has started. PID: %. Will only send messages.\n"},
        {0, 1, ",5, LTE1: Modem handler 0 has started. PID: %. Will only receive messages.\n"},
        {0, 2, ",5, LTE1: Modem handler 0 has started. PID: %. Will only receive messages.\n"},
        {0, 0,
         ",2, LTE1: Modem handler 0 has started. PID: %. Nothing to do with a modem: sending and receiving are both disabled!\n"},
        {1, 1, ",5, LTE1: Modem handler 0 has started. PID: %.\n"},
    };
    for (const auto &c : cases) {
        clear_log();
        device_settings[0].outgoing = c.outgoing;
        device_settings[0].incoming = c.incoming;
        log_handler_settings(0);
        std::string expected = c.line;
        expected.replace(expected.find('%'), 1, pid);
        EXPECT_TRUE(contains(log_text(), expected)) << log_text();
    }
}

TEST_F(HandlerStartup, RefreshLogsNoFirstLineWithoutModeButEverySettingLine)
{
    device_settings[0].outgoing = 1;
    device_settings[0].incoming = 1;
    device_settings[0].send_retries = 4;
    strcpy(device_settings[0].description, "roof antenna");
    log_handler_settings(1);
    std::string log = log_text();
    EXPECT_FALSE(contains(log, "Modem handler 0")) << log;
    EXPECT_TRUE(contains(log, "Description: roof antenna")) << log;
    EXPECT_TRUE(contains(log, "Using send_retries 4.")) << log;

    clear_log();
    device_settings[0].incoming = 0;
    log_handler_settings(1);
    EXPECT_TRUE(contains(log_text(), "Modem handler 0: Will only send messages.")) << log_text();
}

TEST_F(HandlerStartup, ContradictingSettingsAreSettled)
{
    device_settings_record &dev = device_settings[0];
    dev.outgoing = 1;
    dev.incoming = 0;
    dev.report = 1;
    strcpy(dev.primary_memory, "SM");
    strcpy(dev.secondary_memory, "SM");
    dev.modem_disabled = 1;
    settle_handler_settings();
    log_handler_settings(0);
    std::string log = log_text();

    EXPECT_EQ(dev.report, -2);
    EXPECT_TRUE(contains(
        log, ",4, LTE1: Cannot receive status reports because receiving is disabled on modem LTE1\n"))
        << log;
    EXPECT_STREQ(dev.primary_memory, "");
    EXPECT_STREQ(dev.secondary_memory, "");
    EXPECT_TRUE(contains(
        log,
        "Disabling dual memory handler because primary_memory and secondary_memory are both set to same \"SM\"."))
        << log;
    EXPECT_EQ(dev.sending_disabled, 1);
    EXPECT_TRUE(contains(log, ",2, LTE1: Modem handler 0 is in testing mode, MODEM IS DISABLED\n")) << log;
    EXPECT_FALSE(contains(log, "SENDING IS DISABLED")) << log;
}

TEST_F(HandlerStartup, ListsAndMethodLines)
{
    device_settings_record &dev = device_settings[0];
    dev.incoming = 1;
    dev.check_memory_method = 31;
    strcpy(dev.queues[0], "alpha");
    strcpy(dev.queues[1], "beta");
    // The stored form: entries each NUL-terminated, an empty one ends the list.
    memcpy(dev.priviledged_numbers,
           "358\0"
           "4670\0",
           10);
    dev.read_timeout = 7;
    dev.delaytime = 20;
    dev.poll_faster = 3;
    log_handler_settings(0);
    std::string log = log_text();
    for (const char *line :
         {"Serving queues: alpha, beta\n", "Using priviledged_numbers: 358,4670\n",
          "Using check_memory_method 31: CMGL is used and messages are taken from the list.\n",
          "Using read_timeout 7 seconds.\n", "Using delaytime 20 sec.\n", "Using poll_faster factor 3.\n"})
        EXPECT_TRUE(contains(log, line)) << line << "\n" << log;
    EXPECT_FALSE(contains(log, "read_delay")) << log;
}

TEST_F(HandlerStartup, ReceiveBufferSizeFollowsTheMemoryMethod)
{
    struct {
        int method;
        size_t size;
    } cases[] = {{0, 512}, {1, 512}, {2, 512}, {3, 65536}, {4, 65536}, {5, 65536}, {31, 65536}, {41, 65536}};
    for (const auto &c : cases)
        EXPECT_EQ(check_memory_buffer_size_for(c.method), c.size) << c.method;

    device_settings[0].incoming = 1;
    device_settings[0].check_memory_method = 41;
    ASSERT_EQ(prepare_modem_handler(), 1);
    ASSERT_NE(handler_state.check_memory_buffer, nullptr);
    EXPECT_EQ(handler_state.check_memory_buffer_size, 65536u);
    release_check_memory_buffer();
    EXPECT_EQ(handler_state.check_memory_buffer, nullptr);
}

// Every line the settings give, in its order and at its level: a send-only
// modem with each setting off its default, then a receive-only one refreshed
// with its read time-outs reported.
TEST_F(HandlerStartup, SettingsLinesComeInTheirOrderAtTheirLevels)
{
    std::string started = "5, LTE1: Modem handler 0 has started. PID: " + std::to_string(getpid()) +
                          ". Will only send messages.";
    struct {
        void (*set)(device_settings_record &dev);
        int refresh;
        std::vector<std::string> lines;
    } cases[] = {
        {[](device_settings_record &dev) {
             dev.outgoing = 1;
             dev.incoming = 0;
             dev.report = 1;
             strcpy(dev.primary_memory, "SM");
             strcpy(dev.secondary_memory, "SM");
             dev.sending_disabled = 1;
             strcpy(dev.description, "roof antenna");
             memcpy(dev.priviledged_numbers,
                    "358\0"
                    "4670\0",
                    10);
             strcpy(dev.queues[0], "alpha");
             strcpy(dev.queues[1], "beta");
             dev.read_timeout = 7;
             dev.communication_delay = 30;
             dev.send_retries = 4;
             dev.delaytime = 20;
             dev.poll_faster = 3;
             dev.read_delay = 10;
         },
         0,
         {started, "5, LTE1: Description: roof antenna",
          "4, LTE1: Cannot receive status reports because receiving is disabled on modem LTE1",
          "4, LTE1: Disabling dual memory handler because primary_memory and secondary_memory are both set to "
          "same \"SM\".",
          "2, LTE1: Modem handler 0 is in testing mode, SENDING IS DISABLED",
          "5, LTE1: Using priviledged_numbers: 358,4670", "5, LTE1: Serving queues: alpha, beta",
          "5, LTE1: Using read_timeout 7 seconds.",
          "5, LTE1: Using communication_delay between new commands 30 milliseconds.",
          "5, LTE1: Using send_retries 4.", "5, LTE1: Using delaytime 20 sec.",
          "5, LTE1: Using poll_faster factor 3.", "5, LTE1: Using read_delay 10 milliseconds."}},
        {[](device_settings_record &dev) {
             dev.outgoing = 0;
             dev.incoming = 1;
             dev.modem_disabled = 1;
             dev.check_memory_method = 31;
             dev.report_read_timeouts = 1;
             dev.read_timeout = 7;
             dev.send_retries = 4;
         },
         1,
         {"5, LTE1: Modem handler 0: Will only receive messages.",
          "2, LTE1: Modem handler 0 is in testing mode, MODEM IS DISABLED",
          "5, LTE1: Using check_memory_method 31: CMGL is used and messages are taken from the list.",
          "5, LTE1: read_timeout is 7 sec.",
          "5, LTE1: read timeout askpin: 14 sec.",
          "5, LTE1: read timeout atd: 168 sec.",
          "5, LTE1: read timeout ath: 7 sec.",
          "5, LTE1: read timeout clcc: 168 sec.",
          "5, LTE1: read timeout cmd: 7 sec.",
          "5, LTE1: read timeout cmgd: 7 sec.",
          "5, LTE1: read timeout cmgl: 84 sec.",
          "5, LTE1: read timeout cmgr: 7 sec.",
          "5, LTE1: read timeout cmgs: 14 sec.",
          "5, LTE1: read timeout cpas: 168 sec.",
          "5, LTE1: read timeout cpbr: 7 sec.",
          "5, LTE1: read timeout cpbw: 7 sec.",
          "5, LTE1: read timeout cpms: 7 sec.",
          "5, LTE1: read timeout cusd: 21 sec.",
          "5, LTE1: read timeout default: 7 sec.",
          "5, LTE1: read timeout pdu: 84 sec.",
          "5, LTE1: read timeout start: 14 sec.",
          "5, LTE1: read timeout stop: 14 sec.",
          "5, LTE1: Using poll_faster factor 5.",
          "5, LTE1: Using read_delay 0 milliseconds."}},
    };
    for (const auto &c : cases) {
        set_defaults();
        handler_state = handler_state_record{};
        strcpy(device_settings[0].name, "LTE1");
        c.set(device_settings[0]);
        clear_log();
        settle_handler_settings();
        log_handler_settings(c.refresh);
        // Each line without its time stamp.
        std::vector<std::string> lines;
        std::istringstream log(log_text());
        for (std::string line; std::getline(log, line);)
            lines.push_back(line.substr(line.find(',') + 1));
        EXPECT_EQ(lines, c.lines) << log_text();
    }
}
