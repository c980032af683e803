// Spool file names end to end: a message file whose name leaves no room for
// its lock file (".LOCK" appended would be longer than a name may be) is
// refused once, and the file after it is sent as if it were not there.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/dir_list.h"
#include "support/engine.h"
#include "support/modemsim.h"

namespace {

TEST(SpoolNames, ANameWithoutRoomForItsLockIsRefusedOnceAndTheNextFileIsSent)
{
    modem_simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    engine_options eo;
    eo.devices[0].device = sim.device();
    eo.devices[0].modem_disabled = false;
    eo.devices[0].settings = {"incoming = no", "delaytime = 1", "startsleeptime = 0", "read_timeout = 2"};
    eo.global_settings = {"errorsleeptime = 1", "trust_outgoing = yes"};
    engine_run engine;
    ASSERT_TRUE(engine.start(eo)) << engine.error();
    const std::string long_name(255, 'n');
    // Written under a short hidden name first: "." and the long name would not fit.
    std::string hidden = engine.outgoing() + "/.long";
    ASSERT_TRUE(write_text_file(hidden, "To: 358401234567\n\nNever sent\n"));
    ASSERT_EQ(rename(hidden.c_str(), (engine.outgoing() + "/" + long_name).c_str()), 0);
    ASSERT_TRUE(engine.put_outgoing("normal", "To: 358401234567\n\nHello\n"));
    ASSERT_TRUE(
        poll_until([&] { return message_names(engine.sent()) == std::vector<std::string>{"normal"}; }, 30000))
        << engine.log();
    EXPECT_EQ(sim.sent_pdus().size(), 1u);
    std::vector<std::string> failed = message_names(engine.failed());
    ASSERT_EQ(failed.size(), 1u) << engine.log();
    std::string refused = read_text_file(engine.failed() + "/" + failed[0]);
    EXPECT_NE(refused.find("\nFail_reason: Name too long\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("\nOriginal_filename: " + long_name + "\n"), std::string::npos) << refused;
    EXPECT_EQ(engine.log().find("File name too long"), std::string::npos) << engine.log();
}

}   // namespace
