// Helpers of the part sender: the AT+CMGS length, the message reference and
// how references collect, and the echo check.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "spooler/spooler_test_support.h"
#include "modem/modem.h"
#include "foundation/timing.h"
#include "spooler/send/send_part.h"
#include "spooler/engine/signals.h"
#include "support/engine_poll.h"
#include "support/modemsim.h"
#include "foundation/stats.h"
#include <sys/stat.h>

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
        EXPECT_EQ(part_retry_limit(c.retries, c.send_retries), c.expected)
            << c.retries << " " << c.send_retries;
}

namespace {

// One part sent by a real forked process over the simulated modem, with stop
// requests at the moments that matter.
class SendPartStop : public SimulatedModemTest {
protected:
    void SetUp() override
    {
        SimulatedModemTest::SetUp();
        device_settings_record &dev = device_settings[0];
        dev.check_network = 0;
        dev.send_retries = 2;
        global_settings.errorsleeptime = 1;
    }

    // A forked sender as the handler is: stopped by SIGTERM's flag, its modem open.
    static void child_ready()
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = termination_signal_handler;
        sigaction(SIGTERM, &sa, nullptr);
        if (ensure_modem_open() != 1)
            _exit(100);
    }

    // Runs send_part in a child; its exit status is the result times 2 plus
    // whether the stop flag was still set afterwards. -1 when it did not end.
    int send_in_child(bool stop_before, bool stop_at_prompt, bool held = true)
    {
        pid_t pid = fork();
        if (pid == 0) {
            child_ready();
            if (stop_before) {
                terminate = 1;
                // As the sender does for the rest of a message under way.
                if (held)
                    hold_stop(1);
            }
            part_request part = hello_part(1);
            char ids[4096] = "";
            int r = send_part(part, ids, sizeof ids).code;
            _exit(r * 2 + (terminate ? 1 : 0));
        }
        if (pid < 0)
            return -1;
        if (stop_at_prompt) {
            if (sim.wait_for_command("^AT\\+CMGS=", 10000) < 0)
                ADD_FAILURE() << "no AT+CMGS";
            kill(pid, SIGTERM);
        }
        return exit_status_within(pid, 30000);
    }

    // The one part every forked sender sends.
    static part_request hello_part(int quick)
    {
        part_request part;
        part.from = "me";
        part.to = "358401234567";
        part.text = "Hello";
        part.text_length = 5;
        part.quick = quick;
        return part;
    }
};

}   // namespace

TEST_F(SendPartStop, AStopRequestDoesNotCutTheDialogueOfAPartShort)
{
    struct {
        const char *what;
        const char *fault;
        bool stop_before;
        bool stop_at_prompt;
        bool held;
        int result;
        size_t pdus;
    } cases[] = {
        {"a stop signal while the prompt is awaited", "slow:1500 match=^AT\\+CMGS", false, true, true,
         SEND_PART_SENT, 1},
        {"the stop flag already set, as for the rest of a multipart message", "", true, false, true,
         SEND_PART_SENT, 1},
        // The first part of a file: nothing goes, the file waits for the restart.
        {"the stop flag set and not held", "", true, false, false, SEND_PART_TERMINATING, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(sim.clear_faults());
        if (c.fault[0]) {
            ASSERT_TRUE(sim.fault(c.fault));
        }
        size_t before = sim.sent_pdus().size();
        // The result, and the stop request is still there afterwards.
        EXPECT_EQ(send_in_child(c.stop_before, c.stop_at_prompt, c.held), c.result * 2 + 1) << log_text();
        EXPECT_EQ(sim.sent_pdus().size(), before + c.pdus) << log_text();
    }
}

TEST_F(SendPartStop, FailuresAreLoggedAndAlarmedAndAStopInTheRetryPauseIsNone)
{
    std::string alarms = dir + "/alarms";
    write_file(dir + "/alarm.sh", "#!/bin/sh\necho \"$*\" >> '" + alarms + "'\n");
    chmod((dir + "/alarm.sh").c_str(), 0755);
    strcpy(global_settings.alarmhandler, (dir + "/alarm.sh").c_str());
    global_settings.alarmlevel = 7;
    global_settings.errorsleeptime = 30;
    struct {
        const char *what;
        const char *fault;
        int retries;
        const char *stop_at;   // log line after which the stop comes, "" none
        int result;
        const char *trouble;   // logged and alarmed
        bool failure_line;     // "Sending SMS ... failed" logged and alarmed
    } cases[] = {
        {"silence after the PDU", "pdu_silence match=^AT\\+CMGS times=0", 0, "", SEND_PART_FAILED,
         "The modem did not answer (expected OK).", true},
        {"an error answer", "pdu_error:500 match=^AT\\+CMGS times=0", 0, "", SEND_PART_FAILED,
         "The modem answer was not OK: +CMS ERROR: 500", true},
        {"a stop in the pause after an error", "error match=^AT\\+CMGS times=0", 1, "before retrying",
         SEND_PART_TERMINATING, "The modem answer was not OK: ERROR", false},
        // The PDU may have gone: the part is neither failed nor sent.
        {"a stop in the pause after silence", "pdu_silence match=^AT\\+CMGS times=0", 1, "before retrying",
         SEND_PART_UNANSWERED, "The modem did not answer (expected OK).", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clear_log();
        sys_unlink_quietly(alarms.c_str());
        ASSERT_TRUE(sim.clear_faults());
        ASSERT_TRUE(sim.fault(c.fault));
        pid_t pid = fork();
        if (pid == 0) {
            child_ready();
            part_request part = hello_part(0);   // initialised: echo off, as the engine runs the modem
            part.retries = c.retries;
            char ids[4096] = "";
            int r = send_part(part, ids, sizeof ids).code;
            // The result, and whether the part counted as failed.
            _exit(r * 2 + (device_stats[0].failed ? 1 : 0));
        }
        ASSERT_GT(pid, 0);
        if (c.stop_at[0]) {
            EXPECT_TRUE(poll_until([&] { return log_text().find(c.stop_at) != std::string::npos; }, 20000));
            kill(pid, SIGTERM);
        }
        int status = exit_status_within(pid, 30000);
        ASSERT_GE(status, 0) << "the sender did not exit in time";
        EXPECT_EQ(status, c.result * 2 + (c.failure_line ? 1 : 0)) << log_text();
        std::string log = log_text();
        EXPECT_NE(log.find(c.trouble), std::string::npos) << log;
        EXPECT_TRUE(poll_until([&] { return read_file(alarms).find(c.trouble) != std::string::npos; }, 5000))
            << read_file(alarms);
        EXPECT_EQ(log.find("failed, trying time") != std::string::npos, c.failure_line) << log;
        EXPECT_EQ(read_file(alarms).find("failed, trying time") != std::string::npos, c.failure_line);
    }
}
