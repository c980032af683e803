// The end of a modem handler and routed output, end to end: the real engine
// against the simulated modem. A stop sends the stop string once and reads
// its answer; routed messages saved before or during the stop are written
// before the handler ends; a burst of routed messages loses none.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/deliver_pdu.h"
#include "support/dir_list.h"
#include "support/engine.h"
#include "support/modemsim.h"

namespace {

std::string routed_pdu(const std::string &text)
{
    deliver_spec spec;
    spec.text = text;
    return deliver_pdu(spec);
}

// A simulator fault that answers the command with a routed message before its OK.
std::string routed_answer_fault(const std::string &match, const std::string &pdu)
{
    return "text:\\r\\n+CMT:\\x20," + std::to_string(pdu.size() / 2 - 8) + "\\r\\n" + pdu +
           "\\r\\n\\r\\nOK\\r\\n match=" + match;
}

struct handler_run {
    bool start(const std::vector<std::string> &settings)
    {
        if (!sim.start()) {
            ADD_FAILURE() << sim.error();
            return false;
        }
        engine_options eo;
        eo.devices[0].device = sim.device();
        eo.devices[0].modem_disabled = false;
        eo.devices[0].settings = {"read_timeout = 2"};
        for (const auto &s : settings)
            eo.devices[0].settings.push_back(s);
        eo.global_settings = {"errorsleeptime = 1"};
        if (!engine.start(eo)) {
            ADD_FAILURE() << engine.error();
            return false;
        }
        return true;
    }
    // Waits for the status poll that ends a pass.
    bool passed(int timeout_ms) { return sim.wait_for_command("^AT\\+QTEMP$", timeout_ms) >= 0; }
    // SIGTERM; true when the engine ended within the ten seconds a stop may take.
    bool stop() { return engine.signal(SIGTERM) && engine.wait_exit(10000) >= 0; }

    modem_simulator sim;
    engine_run engine;
};

}   // namespace

TEST(HandlerStop, TheStopStringIsSentOnceAndItsAnswerRead)
{
    struct {
        const char *what;
        const char *startsleeptime;
        const char *stop_after;   // log line (ERE) after which the stop comes
    } cases[] = {
        {"idle", "startsleeptime = 0", "Waiting for messages to send|Checking device"},
        {"during startsleeptime", "startsleeptime = 30", "Spending sleep time after starting"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        handler_run run;
        ASSERT_TRUE(run.start(
            {"incoming = no", "delaytime = 30", c.startsleeptime, "start = AT+CFUN=1", "stop = AT+CFUN=4"}));
        ASSERT_GE(run.engine.wait_for_log(c.stop_after, 20000), 0) << run.engine.log();
        ASSERT_TRUE(run.stop()) << run.engine.log();
        EXPECT_EQ(run.sim.count_command("AT+CFUN=4"), 1) << run.engine.log();
        EXPECT_EQ(run.engine.count_log("did not accept the stop string"), 0) << run.engine.log();
        EXPECT_GE(run.engine.count_log("Sending stop string to the modem"), 1);
    }
}

// A part under way may take the send path's whole grace; the stop string still
// gets its answer within the ten seconds.
TEST(HandlerStop, TheStopStringAfterALongPartStillGetsItsAnswer)
{
    handler_run run;
    ASSERT_TRUE(run.start({"incoming = no", "delaytime = 30", "startsleeptime = 0", "stop = AT+CFUN=4"}));
    ASSERT_TRUE(run.passed(20000)) << run.engine.log();
    ASSERT_TRUE(run.sim.fault("slow:5500 match=^AT\\+CMGS"));
    ASSERT_TRUE(run.sim.fault("slow:1500 match=^AT\\+CFUN=4"));
    ASSERT_TRUE(run.engine.put_outgoing("long", "To: 358401234567\n\nA part that takes its time\n"));
    ASSERT_GE(run.sim.wait_for_command("^AT\\+CMGS", 20000), 0) << run.engine.log();
    ASSERT_TRUE(run.stop()) << run.engine.log();
    EXPECT_EQ(message_names(run.engine.sent()).size(), 1u) << run.engine.log();
    EXPECT_EQ(run.sim.count_command("AT+CFUN=4"), 1) << run.engine.log();
    EXPECT_EQ(run.engine.count_log("did not accept the stop string"), 0) << run.engine.log();
}

TEST(HandlerStop, RoutedMessagesSavedBeforeTheEndAreWritten)
{
    struct {
        const char *what;
        const char *command;   // the command whose answer carries the routed message
        const char *match;
    } cases[] = {
        {"in the status poll before the idle sleep", "AT+QTEMP", "^AT\\+QTEMP$"},
        {"in the answer to the stop string", "AT+CFUN=4", "^AT\\+CFUN=4$"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        handler_run run;
        ASSERT_TRUE(
            run.start({"incoming = yes", "delaytime = 30", "startsleeptime = 0", "stop = AT+CFUN=4"}));
        ASSERT_TRUE(run.sim.fault(routed_answer_fault(c.match, routed_pdu("Saved just before the end"))));
        if (std::string(c.command) == "AT+QTEMP") {
            ASSERT_GE(run.engine.wait_for_log("Saved routed message", 20000), 0) << run.engine.log();
        } else {
            ASSERT_TRUE(run.passed(20000)) << run.engine.log();
        }
        ASSERT_TRUE(run.stop()) << run.engine.log();
        EXPECT_GE(run.engine.count_log("Saved routed message"), 1) << run.engine.log();
        EXPECT_EQ(message_names(run.engine.incoming()).size(), 1u) << run.engine.log();
    }
}

TEST(HandlerStop, ABurstOfRoutedMessagesLosesNone)
{
    handler_run run;
    ASSERT_TRUE(run.start({"incoming = yes", "delaytime = 5", "startsleeptime = 0"}));
    ASSERT_TRUE(run.passed(20000)) << run.engine.log();
    // The burst arrives while the handler sleeps: far more than one read's buffer waits.
    std::string burst = "cmt_burst 10";
    for (int i = 0; i < 100; i++)
        burst += " " + routed_pdu("Routed message number " + std::to_string(1000 + i));
    ASSERT_TRUE(run.sim.ok(burst));
    ASSERT_TRUE(poll_until([&] { return message_names(run.engine.incoming()).size() >= 100; }, 30000))
        << message_names(run.engine.incoming()).size() << " written\n"
        << run.engine.log();
    EXPECT_EQ(message_names(run.engine.incoming()).size(), 100u);
    EXPECT_EQ(run.engine.count_log("Unexpected input"), 0) << run.engine.log();
    EXPECT_TRUE(run.stop());
}
