// Stops and kills of the real engine while it sends and receives: a stop
// never fails a file and ends within a few seconds whatever the modem does;
// after a kill the restarted engine resumes from the durable records instead
// of sending or writing a message twice.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "spooler/send/send_progress.h"
#include "support/clock.h"
#include "support/dir_list.h"
#include "support/engine.h"
#include "support/modemsim.h"
#include "support/submit_pdu.h"

namespace {

// Every part 1..n of one concatenated message, once each, with one reference.
::testing::AssertionResult complete_at_modem(const std::vector<std::string> &pdus, int parts)
{
    std::set<int> seen;
    int reference = -1;
    for (const std::string &pdu : pdus) {
        submit s = decode_submit(pdu);
        if (parts == 1) {
            seen.insert(1);
            continue;
        }
        if (s.udh.size() != 5 || s.udh[3] != parts)
            return ::testing::AssertionFailure() << "not a part of " << parts << ": " << pdu;
        if (reference >= 0 && s.udh[2] != reference)
            return ::testing::AssertionFailure() << "two references: " << reference << " and " << s.udh[2];
        reference = s.udh[2];
        seen.insert(s.udh[4]);
    }
    if ((int)seen.size() != parts)
        return ::testing::AssertionFailure() << seen.size() << " of " << parts << " parts";
    return ::testing::AssertionSuccess();
}

engine_options send_options(const modem_simulator &sim, const std::string &dir = "")
{
    engine_options eo;
    eo.dir = dir;
    eo.devices[0].device = sim.device();
    eo.devices[0].modem_disabled = false;
    eo.devices[0].settings = {"incoming = no", "delaytime = 1", "startsleeptime = 0", "read_timeout = 2"};
    eo.global_settings = {"errorsleeptime = 1", "trust_outgoing = yes"};
    eo.notifier = true;
    return eo;
}

// Waits for the n-th command matching the ERE, then kills the whole engine
// like a power cut; the simulated modem is started afresh on the same store,
// without whatever answer it still held.
::testing::AssertionResult kill_at_command(std::unique_ptr<engine_run> &run, modem_simulator &sim,
                                           const char *pattern, int n)
{
    int at = -1;
    for (int i = 0; i < n; i++) {
        at = sim.wait_for_command(pattern, 30000, (size_t)(at + 1));
        if (at < 0)
            return ::testing::AssertionFailure() << "no command " << pattern << "\n" << run->log();
    }
    if (kill(-run->pid(), SIGKILL) != 0 || !run->wait_group_gone(10000))
        return ::testing::AssertionFailure() << "the engine did not go";
    run.reset();
    sim.stop();
    modemsim_options same;
    same.dir = sim.dir();
    if (!sim.start(same))
        return ::testing::AssertionFailure() << sim.error();
    return ::testing::AssertionSuccess();
}

}   // namespace

struct stop_case {
    const char *what;
    int septets;            // 150: one part, 700: five parts
    const char *fault;      // simulator fault under which the stop comes
    const char *stop_at;    // command (ERE) whose arrival triggers the stop
    const char *stop_log;   // or a log line (ERE)
    int delay_ms;
    const char *pause = "";   // another errorsleeptime setting
};

const stop_case stop_cases[] = {
    {"RegistrationPollBeforePart1", 150, "slow:1500 match=^AT\\+CREG\\? times=0", "^AT\\+CREG\\?$", "", 0},
    {"MiddleOfPart2Of5", 700, "", "", "SMS sent \\(part 1/5\\)", 200},
    {"PduTimeOutOfASilentModem", 150, "pdu_silence match=CMGS", "^> ", "", 0},
    {"RetryPauseAfterAnError", 150, "error match=^AT\\+CMGS times=0", "", "before retrying", 0,
     "errorsleeptime = 30"},
};

void PrintTo(const stop_case &c, std::ostream *os)
{
    *os << c.what;
}

struct StopResumeStop : ::testing::TestWithParam<stop_case> {};

// Each stop in its own test, so they run side by side.
TEST_P(StopResumeStop, AStopNeverFailsAFileAndEndsWithinTenSeconds)
{
    const stop_case &c = GetParam();
    {
        SCOPED_TRACE(c.what);
        modem_simulator sim;
        ASSERT_TRUE(sim.start()) << sim.error();
        auto first = std::make_unique<engine_run>();
        engine_options eo = send_options(sim);
        if (c.pause[0])
            eo.global_settings[0] = c.pause;
        ASSERT_TRUE(first->start(eo)) << first->error();
        std::string dir = first->dir();
        first->keep_directory();
        ASSERT_GE(first->wait_for_log("Modem is initialized|Checking device", 20000), 0) << first->log();
        if (c.delay_ms) {
            ASSERT_TRUE(sim.set("delay_ms", std::to_string(c.delay_ms)));
        }
        if (c.fault[0]) {
            ASSERT_TRUE(sim.fault(c.fault));
        }
        size_t from = sim.commands().size();
        int parts = c.septets > 160 ? (c.septets + 152) / 153 : 1;
        ASSERT_TRUE(first->put_outgoing("msg", "To: 358401234567\n\n" + long_text(c.septets) + "\n"));
        if (c.stop_at[0]) {
            ASSERT_GE(sim.wait_for_command(c.stop_at, 30000, from), 0) << first->log();
        } else {
            ASSERT_GE(first->wait_for_log(c.stop_log, 30000), 0) << first->log();
        }
        double stop = wall_seconds();
        ASSERT_TRUE(first->signal(SIGTERM));
        EXPECT_GE(first->wait_exit(20000), 0) << first->log();
        double took = wall_seconds() - stop;
        EXPECT_LT(took, 10.0) << first->log();
        printf("[ stop     ] %s: stopped in %.1f s\n", c.what, took);
        EXPECT_TRUE(message_names(dir + "/failed").empty()) << first->log();
        // A stop is no failure: no failure line.
        EXPECT_EQ(first->count_log("Sending SMS.* failed"), 0) << first->log();
        first.reset();

        ASSERT_TRUE(sim.clear_faults());
        ASSERT_TRUE(sim.set("delay_ms", "0"));
        engine_run again;
        ASSERT_TRUE(again.start(send_options(sim, dir))) << again.error();
        ASSERT_TRUE(poll_until([&] { return message_names(dir + "/sent").size() == 1; }, 60000))
            << again.log();
        EXPECT_TRUE(message_names(dir + "/failed").empty());
        EXPECT_TRUE(message_names(dir + "/checked").empty());
        EXPECT_TRUE(complete_at_modem(sim.sent_pdus(), parts)) << again.log();
        again.signal(SIGTERM);
        again.wait_exit(20000);
        system(("rm -rf '" + dir + "'").c_str());
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, StopResumeStop, ::testing::ValuesIn(stop_cases),
                         [](const ::testing::TestParamInfo<stop_case> &info) {
                             return std::string(info.param.what);
                         });

TEST(StopResume, AKilledMultipartMessageResumesWithItsOwnReference)
{
    modem_simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    // The third part is held up, so the kill lands after parts 1 and 2 were accepted.
    ASSERT_TRUE(sim.fault("slow:20000 match=^AT\\+CMGS nth=3"));
    engine_options eo = send_options(sim);
    eo.devices[0].settings.push_back("messageids = 3");
    auto first = std::make_unique<engine_run>();
    ASSERT_TRUE(first->start(eo)) << first->error();
    std::string dir = first->dir();
    first->keep_directory();
    ASSERT_TRUE(first->put_outgoing("three", "To: 358401234567\nReport: yes\n\n" + long_text(400) + "\n"));
    ASSERT_TRUE(kill_at_command(first, sim, "^AT\\+CMGS=", 3));
    engine_run again;
    eo.dir = dir;
    ASSERT_TRUE(again.start(eo)) << again.error();
    ASSERT_TRUE(poll_until([&] { return message_names(dir + "/sent").size() == 1; }, 60000)) << again.log();
    std::vector<std::string> pdus = sim.sent_pdus();
    ASSERT_EQ(pdus.size(), 3u) << again.log();
    submit one = decode_submit(pdus[0]), three = decode_submit(pdus[2]);
    ASSERT_EQ(three.udh.size(), 5u);
    EXPECT_EQ(three.udh[4], 3);            // only part 3 went after the restart
    EXPECT_EQ(three.udh[2], one.udh[2]);   // with the first run's reference
    EXPECT_TRUE(complete_at_modem(pdus, 3));
    std::string file = read_text_file(dir + "/sent/three");
    // The references of all three parts, the two from before the kill included.
    size_t id = file.find("\nMessage_id: ");
    ASSERT_NE(id, std::string::npos) << file;
    std::string ids = file.substr(id + 13, file.find('\n', id + 1) - id - 13);
    EXPECT_EQ(ids.substr(0, 6), "1 2 3 ") << ids;
    // Part 3's PDU never went before the kill: nothing to count as a possible duplicate.
    EXPECT_EQ(again.count_log("possible duplicates"), 0) << again.log();
    // The record goes with the file, just after it is moved.
    EXPECT_TRUE(
        poll_until([&] { return !path_exists(send_progress_path((dir + "/checked/three").c_str())); }, 5000));
    again.signal(SIGTERM);
    again.wait_exit(20000);
    system(("rm -rf '" + dir + "'").c_str());
}

TEST(StopResume, AKillAtTheDeletionWritesNoMessageTwice)
{
    // SMS-DELIVER from +358401234567, "Hello world", SMSC field first.
    const char *pdu = "0791534850020200040C915348103254760000622152010000000BC8329BFD06DDDF723619";
    modem_simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    for (int i = 0; i < 3; i++)
        ASSERT_GT(sim.store("SM", 0, pdu), 0);
    // The second deletion hangs: its message is written and the kill comes before it is gone.
    ASSERT_TRUE(sim.fault("silence match=^AT\\+CMGD nth=2"));
    engine_options eo = send_options(sim);
    eo.devices[0].settings[0] = "incoming = yes";
    auto first = std::make_unique<engine_run>();
    ASSERT_TRUE(first->start(eo)) << first->error();
    std::string dir = first->dir();
    first->keep_directory();
    ASSERT_TRUE(kill_at_command(first, sim, "^AT\\+CMGD=", 2));
    ASSERT_EQ(message_names(dir + "/incoming").size(), 2u);
    engine_run again;
    eo.dir = dir;
    ASSERT_TRUE(again.start(eo)) << again.error();
    ASSERT_TRUE(poll_until([&] { return sim.stored_count() == 0; }, 20000)) << again.log();
    ASSERT_TRUE(poll_until([&] { return message_names(dir + "/incoming").size() == 3; }, 10000))
        << again.log();
    EXPECT_GE(again.wait_for_log("was written before, not writing it again", 1000), 0) << again.log();
    again.signal(SIGTERM);
    again.wait_exit(20000);
    EXPECT_EQ(message_names(dir + "/incoming").size(), 3u);
    system(("rm -rf '" + dir + "'").c_str());
}
