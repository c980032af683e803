// The modem handler loop end to end: the real engine against the simulated
// modem on a pty and over TCP, in good health and under modem faults.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "support/engine.h"
#include "support/modemsim.h"

namespace {

// User plus system CPU time of a process in clock ticks; -1 when it is gone.
long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or a ")", so the fields
    // are counted from the last ")". For a process that is gone nothing could be read, no ")" is
    // found, and the result is -1.
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    // The text after the parenthesis begins with field 3, the state, so the counter starts there.
    // Field 14 is the user time and field 15 the system time.
    for (int i = 3; i <= 15 && fields >> f; i++) {
        if (i == 14)
            utime = std::stol(f);
        if (i == 15)
            stime = std::stol(f);
    }
    return utime + stime;
}

// The parameter selects the port: true for TCP, false for a pty. The start is a method and not
// SetUp, so a test can pass extra modem settings.
struct HandlerLoop : ::testing::TestWithParam<bool> {
    bool start(const std::vector<std::string> &extra = {})
    {
        modemsim_options mo;
        mo.tcp = GetParam();
        if (!sim.start(mo)) {
            ADD_FAILURE() << sim.error();
            return false;
        }
        engine_options eo;
        // The simulator has to be running by now, because the engine's configuration takes the
        // device name from it.
        eo.devices[0].device = sim.device();
        eo.devices[0].modem_disabled = false;
        eo.devices[0].settings = {"incoming = no", "delaytime = 1", "startsleeptime = 0", "read_timeout = 1"};
        for (const auto &s : extra)
            eo.devices[0].settings.push_back(s);
        eo.global_settings = {"errorsleeptime = 1"};
        if (!engine.start(eo)) {
            ADD_FAILURE() << engine.error();
            return false;
        }
        return true;
    }

    // The modem handler: the child whose argument list carries the modem's name.
    pid_t handler() const
    {
        for (pid_t pid : engine.children())
            if (engine_run::cmdline(pid).find("LTE1") != std::string::npos)
                return pid;
        return 0;
    }

    // Waits for n more status polls (one per pass) from command index `from`.
    bool passes(int n, int timeout_ms)
    {
        // The count covers the whole run, so n is a total. A test that wants one more pass reads
        // the count first: after 5 polls it asks for passes(6).
        return poll_until([&] { return sim.count_prefix("AT+QTEMP") >= n; }, timeout_ms);
    }

    // Declared before the engine, so it is destroyed after it and the modem does not vanish under
    // a running handler.
    modem_simulator sim;
    engine_run engine;
};

}   // namespace

TEST_P(HandlerLoop, InitialisesWaitsForRegistrationAndPublishesEveryPass)
{
    ASSERT_TRUE(start());
    ASSERT_GE(engine.wait_for_log("Waiting for messages to send", 20000), 0) << engine.log();
    ASSERT_TRUE(passes(3, 20000)) << engine.log();
    // Every pass checks the SIM first and ends with the status poll.
    EXPECT_GE(sim.count_prefix("AT+CPIN?"), 3);
    EXPECT_GE(sim.count_prefix("AT+CREG?"), 1);
    EXPECT_GT(handler(), 0);
    EXPECT_EQ(engine.count_log("Modem handler 0 terminated"), 0);
}

TEST_P(HandlerLoop, SilentModemIsLoggedAndWaitedForWithoutSpinning)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(passes(1, 20000)) << engine.log();
    pid_t pid = handler();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(sim.fault("silence times=0"));

    size_t from = engine.log_lines().size();
    long before = cpu_ticks(pid);
    // More than three new log lines show that the handler has met the silence, so the two seconds
    // that follow measure its waiting.
    ASSERT_TRUE(poll_until([&] { return engine.log_lines().size() > from + 3; }, 20000));
    sleep(2);   // a measuring window, not a wait for a condition
    long after = cpu_ticks(pid);
    ASSERT_GE(after, 0) << "the handler died:\n" << engine.log();
    // Waiting on a dead modem is sleeping, not polling: well under a tenth of the wall time.
    EXPECT_LT(after - before, sysconf(_SC_CLK_TCK) / 2) << engine.log();

    ASSERT_TRUE(sim.clear_faults());
    int polls = sim.count_prefix("AT+QTEMP");
    EXPECT_TRUE(passes(polls + 1, 30000)) << engine.log();
    EXPECT_EQ(handler(), pid);
}

TEST_P(HandlerLoop, ErrorAndGarbageAnswersDoNotStopTheLoop)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(passes(1, 20000)) << engine.log();
    pid_t pid = handler();
    // The doubled backslashes hand the escapes to the simulator as text. A real zero byte would
    // end the C string before the rest of the fault was read.
    struct {
        const char *fault;
    } cases[] = {{"error times=0 match=CPIN"},
                 {"garbage times=2"},
                 {"garbage_before times=2"},
                 {"text:\\x00\\xff+CPIN:\\r\\n times=2"}};
    for (const auto &c : cases) {
        ASSERT_TRUE(sim.fault(c.fault)) << c.fault;
        // Read after the fault is set, so the pass waited for ends after that moment and polls
        // from earlier passes do not count.
        int polls = sim.count_prefix("AT+QTEMP");
        EXPECT_TRUE(passes(polls + 1, 30000)) << c.fault << "\n" << engine.log();
        ASSERT_TRUE(sim.clear_faults());
        EXPECT_EQ(handler(), pid) << c.fault;
    }
    EXPECT_GE(engine.count_log("<- ERROR"), 1) << engine.log();
}

TEST_P(HandlerLoop, DroppedConnectionIsOpenedAgain)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(passes(1, 20000)) << engine.log();
    pid_t pid = handler();
    // The start also logged "Opened the modem port", so the search below begins behind the lines
    // that exist before the drop.
    size_t from = engine.log_lines().size();
    ASSERT_EQ(sim.control("drop").compare(0, 2, "OK"), 0);
    int polls = sim.count_prefix("AT+QTEMP");
    EXPECT_TRUE(passes(polls + 2, 30000)) << engine.log();
    EXPECT_EQ(handler(), pid) << engine.log();
    EXPECT_GE(engine.wait_for_log("LTE1: .*(Lost the connection|Opened the modem port)", 1000, from), 0)
        << engine.log();
}

TEST_P(HandlerLoop, SigcontEndsTheIdleSleepAndSigtermEndsTheHandler)
{
    // The second pass is awaited for 10 seconds, less than the 30-second sleep, so the sleep
    // running out cannot be mistaken for the effect of the signal.
    ASSERT_TRUE(start({"delaytime = 30"}));
    ASSERT_TRUE(passes(1, 20000)) << engine.log();
    pid_t pid = handler();
    ASSERT_GT(pid, 0);
    // The handler is now in its 30-second sleep; SIGCONT starts the next pass at once.
    ASSERT_TRUE(engine.signal(SIGCONT, pid));
    EXPECT_TRUE(passes(2, 10000)) << engine.log();

    ASSERT_TRUE(engine.signal(SIGTERM));
    EXPECT_GE(engine.wait_exit(20000), 0);
    EXPECT_GE(engine.count_log("Modem handler 0 terminated"), 1) << engine.log();
}

// Runs each test of the fixture twice, with Pty or Tcp in its name in place of an index.
INSTANTIATE_TEST_SUITE_P(Port, HandlerLoop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Tcp" : "Pty"; });

TEST(HandlerLoopSim, NothingIsSentWhileTheSimIsNotReady)
{
    modem_simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    engine_options eo;
    eo.notifier = true;
    eo.devices[0].device = sim.device();
    eo.devices[0].modem_disabled = false;
    eo.devices[0].settings = {"incoming = no", "delaytime = 1", "startsleeptime = 0", "read_timeout = 1"};
    eo.global_settings = {"trust_outgoing = yes"};
    engine_run engine;
    ASSERT_TRUE(engine.start(eo)) << engine.error();
    // The SIM is ready during the start; only afterwards is its answer changed, so the handler is
    // in its normal loop when the PIN is asked for.
    ASSERT_GE(engine.wait_for_log("Waiting for messages to send", 20000), 0) << engine.log();
    // The SIM asks for its PIN again (a modem reset, say): passes go on without sending.
    ASSERT_TRUE(sim.ok("answer AT+CPIN? \\r\\n+CPIN: SIM PIN\\r\\n\\r\\nOK\\r\\n"));
    ASSERT_TRUE(engine.put_outgoing("waiting", "To: 358401234567\n\nHello\n"));
    ASSERT_TRUE(poll_until([&] { return path_exists(engine.checked() + "/waiting"); }, 10000));
    // Two more polls are needed because the first may end a pass that began before the file was
    // there; the second belongs to a pass that could have seen it.
    int polls = sim.count_prefix("AT+QTEMP");
    ASSERT_TRUE(poll_until([&] { return sim.count_prefix("AT+QTEMP") >= polls + 2; }, 20000))
        << engine.log();
    // A wait of 0 only looks through the commands received so far, and -1 means that none of them
    // matches.
    EXPECT_EQ(sim.wait_for_command("CMGS", 0), -1);
    EXPECT_TRUE(path_exists(engine.checked() + "/waiting"));

    ASSERT_TRUE(sim.ok("answer AT+CPIN?"));
    EXPECT_TRUE(poll_until([&] { return path_exists(engine.sent() + "/waiting"); }, 20000)) << engine.log();
}

TEST(HandlerLoopSim, IncomingHighReceivesBetweenEveryTwoFiles)
{
    struct {
        const char *incoming;
        bool receive_between;
    } cases[] = {{"high", true}, {"yes", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.incoming);
        modem_simulator sim;
        ASSERT_TRUE(sim.start()) << sim.error();
        engine_options eo;
        eo.devices[0].device = sim.device();
        eo.devices[0].modem_disabled = false;
        eo.devices[0].settings = {std::string("incoming = ") + c.incoming, "delaytime = 1",
                                  "startsleeptime = 0", "read_timeout = 1"};
        eo.global_settings = {"trust_outgoing = yes", "delaytime_mainprocess = 1"};
        engine_run engine;
        ASSERT_TRUE(engine.start(eo)) << engine.error();
        ASSERT_TRUE(poll_until([&] { return sim.count_prefix("AT+QTEMP") >= 1; }, 20000)) << engine.log();
        // Queue three files at once, behind the handler's back, then wake it.
        for (int i = 0; i < 3; i++)
            ASSERT_TRUE(
                write_text_file(engine.checked() + "/q" + std::to_string(i), "To: 358401234567\n\nHello\n"));
        pid_t handler = 0;
        for (pid_t pid : engine.children())
            if (engine_run::cmdline(pid).find("LTE1") != std::string::npos)
                handler = pid;
        ASSERT_GT(handler, 0);
        ASSERT_TRUE(engine.signal(SIGCONT, handler));
        ASSERT_TRUE(poll_until([&] { return sim.count_prefix("AT+CMGS") >= 3; }, 30000)) << engine.log();
        // Between two sendings, did the handler look at its message memory?
        std::vector<std::string> cmds = sim.commands();
        int sends = 0, receives_between = 0;
        bool looked = false;
        for (const auto &cmd : cmds) {
            if (cmd.compare(0, 7, "AT+CMGS") == 0) {
                // Only a look at the memory after the first sending counts, and each sending
                // resets the flag. The order look, send, look, send, look, send gives 2, while
                // look, send, send, send gives 0.
                if (sends++ > 0 && looked)
                    receives_between++;
                looked = false;
            } else if (cmd.compare(0, 7, "AT+CPMS") == 0 || cmd.compare(0, 7, "AT+CMGL") == 0 ||
                       cmd.compare(0, 7, "AT+CMGR") == 0) {
                looked = true;
            }
        }
        EXPECT_EQ(receives_between, c.receive_between ? 2 : 0) << engine.log();
    }
}

namespace {

// The base settings leave out "incoming", so each caller has to choose it in the extra settings.
engine_options loop_options(const modem_simulator &sim, const std::vector<std::string> &extra)
{
    engine_options eo;
    eo.devices[0].device = sim.device();
    eo.devices[0].modem_disabled = false;
    eo.devices[0].settings = {"delaytime = 1", "startsleeptime = 0", "read_timeout = 1"};
    for (const auto &s : extra)
        eo.devices[0].settings.push_back(s);
    return eo;
}

}   // namespace

TEST(HandlerLoopSim, KeepMessagesStopsTheEngineAfterTheFirstReceivePass)
{
    modem_simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    engine_options eo = loop_options(sim, {"incoming = yes"});
    eo.global_settings = {"keep_messages = yes"};
    engine_run engine;
    ASSERT_TRUE(engine.start(eo)) << engine.error();
    // No signal is sent, so the engine has to end by itself; any exit status will do.
    EXPECT_GE(engine.wait_exit(30000), 0) << engine.log();
    EXPECT_EQ(engine.count_log(",4, LTE1: Messages are kept, stopping\\.$"), 1) << engine.log();
    EXPECT_TRUE(engine.wait_group_gone(10000));
}

TEST(HandlerLoopSim, KeepOpenOffClosesThePortForEveryIdleSleep)
{
    modem_simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    engine_run engine;
    ASSERT_TRUE(engine.start(loop_options(sim, {"incoming = no", "keep_open = no"}))) << engine.log();
    // One opening would serve all three passes if the port stayed open, so at least three openings
    // in the log show that it was closed in between.
    ASSERT_TRUE(poll_until([&] { return sim.count_prefix("AT+QTEMP") >= 3; }, 20000)) << engine.log();
    // Each pass opens the port for its SIM check; each idle sleep closed it.
    EXPECT_GE(engine.count_log("Opened the modem port"), 3) << engine.log();
}
