// Setting the wall clock back (as a correction after boot does) moves no wait:
// the engine runs with a shim that shifts its wall clock while it works.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "support/engine.h"
#include "support/modemsim.h"
#include "support/temp_dir.h"

TEST(ClockStep, SettingTheWallClockBackStopsNoWait)
{
    std::string scratch = make_temp_dir("cd2-clock");
    ASSERT_FALSE(scratch.empty());
    std::string shift = scratch + "/shift", suspend = scratch + "/suspend";
    ASSERT_TRUE(write_text_file(shift, "0\n"));
    engine_options eo;
    eo.devices[0].modem_disabled = false;
    eo.devices[0].settings = {"incoming = no", "startsleeptime = 0", "read_timeout = 1"};
    eo.global_settings = {"suspend = " + suspend, "delaytime = 1", "errorsleeptime = 1"};
    eo.environment = {{"LD_PRELOAD", CD2_WALL_SHIFT}, {"WALL_SHIFT_FILE", shift}};
    engine_run engine;
    ASSERT_TRUE(engine.start(eo)) << engine.error();
    ASSERT_GE(engine.wait_for_log("LTE1: Waiting for messages to send", 20000), 0) << engine.log();
    ASSERT_TRUE(write_text_file(suspend, "LTE1: maintenance\n"));
    ASSERT_GE(engine.wait_for_log("LTE1: Suspend started. maintenance", 20000), 0) << engine.log();

    // Ten minutes back, in the middle of every process's sleep.
    ASSERT_TRUE(write_text_file(shift, "-600\n"));
    ASSERT_EQ(unlink(suspend.c_str()), 0);
    ASSERT_TRUE(engine.put_outgoing("after-step", "To: 358401234567\n\nHello\n"));
    EXPECT_GE(engine.wait_for_log("LTE1: Suspend ended.", 15000), 0) << engine.log();
    EXPECT_TRUE(poll_until([&] { return path_exists(engine.sent() + "/after-step"); }, 30000))
        << engine.log();
    modem_simulator &sim = *engine.simulator(0);
    size_t from = sim.commands().size();
    EXPECT_GE(sim.wait_for_command("^AT\\+CSQ$", 15000, from), 0) << "the handler's loop stopped";
    remove_tree(scratch);
}
