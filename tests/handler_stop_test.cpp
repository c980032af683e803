// The end of a modem handler, end to end: the real engine against the
// simulated modem. A stop sends the stop string once and reads its answer.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/engine.h"
#include "support/modemsim.h"

namespace {

int count_commands(const modem_simulator &sim, const std::string &line)
{
    int n = 0;
    for (const auto &c : sim.commands())
        n += c == line;
    return n;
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
    // SIGTERM; true when the engine ended within the ten seconds a stop may take.
    bool stop()
    {
        return engine.signal(SIGTERM) && engine.wait_exit(10000) >= 0;
    }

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
        ASSERT_TRUE(run.start({"incoming = no", "delaytime = 30", c.startsleeptime, "start = AT+CFUN=1",
                               "stop = AT+CFUN=4"}));
        ASSERT_GE(run.engine.wait_for_log(c.stop_after, 20000), 0) << run.engine.log();
        ASSERT_TRUE(run.stop()) << run.engine.log();
        EXPECT_EQ(count_commands(run.sim, "AT+CFUN=4"), 1) << run.engine.log();
        EXPECT_EQ(run.engine.count_log("did not accept the stop string"), 0) << run.engine.log();
        EXPECT_GE(run.engine.count_log("Sending stop string to the modem"), 1);
    }
}
