// The modem handler frame's identity check against simulated modems: the
// handler keeps its slot, takes the settings of the slot whose identity its
// modem has, or stops.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/engine.h"

namespace {

// Milliseconds granted to each single wait, not to a whole case: a case with three expected lines
// can spend 60 seconds before it gives up on them.
const int wait_ms = 20000;

// The identity goes into the slot's settings, while the state tells the simulator what modem to
// be. The two are independent, so a case can give a slot one identity and its modem another.
engine_device modem(const std::string &name, const std::string &identity, const std::string &state)
{
    engine_device device(name);
    device.modem_disabled = false;
    device.simulator_state = state;
    device.settings = {"outgoing = no", "identity = " + identity};
    return device;
}

struct identity_case {
    const char *what;
    std::vector<engine_device> devices;
    std::vector<std::string> expected;   // log lines, in this order per handler
    std::vector<std::string> absent;
};

TEST(EngineIdentity, HandlerChecksTheModemOnItsPort)
{
    const std::string imei = "356938035643809";
    // In the swapped case slot 0 is configured with 222220000000002 but its modem reports
    // 111110000000001, which is the identity of slot 1. Handler 0 therefore goes on as LTE2,
    // logged as process_id 0 --> 1, and handler 1 does the reverse.
    const identity_case cases[] = {
        {"identity matches",
         {modem("LTE1", "244911234567890", "")},
         {"LTE1: Checking if modem in .* is ready", "LTE1: Checking identity: OK\\."},
         {"Stopping"}},
        {"modems plugged into each other's ports",
         {modem("LTE1", "222220000000002", "{\"imsi\": \"111110000000001\"}"),
          modem("LTE2", "111110000000001", "{\"imsi\": \"222220000000002\"}")},
         {"LTE1: Applying new settings, continuing as LTE2, process_id 0 --> 1\\.",
          "LTE2: Applying new settings, continuing as LTE1, process_id 1 --> 0\\."},
         {"Did not find new settings"}},
        {"no slot has the identity",
         {modem("LTE1", "999", "")},
         {"LTE1: Checking identity: No match, searching new settings\\.",
          "LTE1: Did not find new settings\\. Stopping\\.",
          "Modem handler 0 \\(LTE1\\) terminated while mainprocess is still running\\. Exited, status 127\\."},
         {}},
        {"no SIM: the modem identity is compared",
         {modem("LTE1", imei, "{\"sim\": \"ABSENT\"}")},
         {"LTE1: Checking identity: OK\\."},
         {"Cannot check identity"}},
        // The error code of "+CME ERROR: 10" is no identity.
        {"an error answer is not an identity",
         {modem("LTE1", "10", "{\"sim\": \"ABSENT\"}")},
         {"LTE1: Did not find new settings\\. Stopping\\."},
         {"Checking identity: OK"}},
    };
    for (const identity_case &c : cases) {
        SCOPED_TRACE(c.what);
        engine_run engine;
        engine_options options;
        options.devices = c.devices;
        ASSERT_TRUE(engine.start(options)) << engine.error();
        // The waits must come before the absent lines are counted. A count looks at the log as it
        // stands, so a zero would prove nothing while the handler had not yet reached its
        // decision.
        for (const std::string &line : c.expected)
            EXPECT_GE(engine.wait_for_log(line, wait_ms), 0) << line << "\n" << engine.log();
        for (const std::string &line : c.absent)
            EXPECT_EQ(engine.count_log(line), 0) << line << "\n" << engine.log();
        // The main process must still be there to take the signal and exit with 0, even in the
        // cases where its only handler has stopped with status 127.
        ASSERT_TRUE(engine.signal(SIGTERM));
        EXPECT_EQ(engine.wait_exit(wait_ms), 0) << engine.log();
    }
}

TEST(EngineIdentity, ModemThatNeverAnswersOkStopsItsHandler)
{
    engine_run engine;
    engine_options options;
    options.devices = {modem("LTE1", "244911234567890", "")};
    // The anchors limit the fault to the bare AT command; a longer command such as AT+CPIN? does
    // not match.
    options.devices[0].simulator_control = {"fault cme:100 match=^AT$ times=0"};
    ASSERT_TRUE(engine.start(options)) << engine.error();
    EXPECT_GE(engine.wait_for_log("LTE1: Modem is not ready to answer commands, .+\\. Stopping\\.", wait_ms),
              0)
        << engine.log();
    EXPECT_GE(
        engine.wait_for_log("Modem handler 0 \\(LTE1\\) terminated while mainprocess is still running\\. "
                            "Exited, status 127\\.",
                            wait_ms),
        0)
        << engine.log();
    // An exact count is possible because the handler's end was awaited above, so no further AT can
    // arrive.
    EXPECT_EQ(engine.simulator(0)->count_command("AT"), 6);
    EXPECT_EQ(engine.count_log("Checking identity"), 0);
    ASSERT_TRUE(engine.signal(SIGTERM));
    EXPECT_EQ(engine.wait_exit(wait_ms), 0) << engine.log();
}

}   // namespace
