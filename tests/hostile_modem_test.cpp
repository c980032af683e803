// A modem that misbehaves, end to end: unsolicited lines inside answers,
// a stored message answering with a line longer than any message, and a
// burst of output without a line end. None of them loses a message or holds
// the handler up for long.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dir_list.h"
#include "support/engine.h"
#include "support/modemsim.h"

namespace {

// SMS-DELIVER from +358401234567, "Hello world" (TS 23.040), SMSC field first.
const char *const HELLO_PDU = "0791534850020200040C915348103254760000622152010000000BC8329BFD06DDDF723619";

engine_options modem_options(const modem_simulator &sim, bool receive)
{
    engine_options eo;
    eo.devices[0].device = sim.device();
    eo.devices[0].modem_disabled = false;
    eo.devices[0].settings = {receive ? "incoming = yes" : "incoming = no", "delaytime = 1",
                              "startsleeptime = 0", "read_timeout = 2"};
    eo.global_settings = {"errorsleeptime = 1", "trust_outgoing = yes"};
    eo.notifier = true;
    return eo;
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> files;
    for (const std::string &name : visible_names(dir))
        files.push_back(read_text_file(dir + "/" + name));
    return files;
}

}   // namespace

TEST(HostileModem, AnUnsolicitedLineBeforeThePduLeavesTheMessageWhole)
{
    modem_simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    std::string pdu = HELLO_PDU;
    int slot = sim.store("SM", 0, pdu);
    ASSERT_GT(slot, 0);
    int tpdu = (int)pdu.size() / 2 - 1 - std::stoi(pdu.substr(0, 2), nullptr, 16);
    // Blanks as \x20: the fault's text is one word of the control line.
    ASSERT_TRUE(sim.fault("text:\\r\\n+CMGR:\\x200,," + std::to_string(tpdu) +
                          "\\r\\n+CDSI:\\x20\"SM\",9\\r\\n" + pdu +
                          "\\r\\n\\r\\nOK\\r\\n match=^AT\\+CMGR=" + std::to_string(slot) + "$"));
    engine_run engine;
    ASSERT_TRUE(engine.start(modem_options(sim, true))) << engine.error();
    ASSERT_TRUE(
        poll_until([&] { return files_in(engine.incoming()).size() == 1 && sim.stored_count() == 0; }, 20000))
        << engine.log();
    std::string file = files_in(engine.incoming())[0];
    EXPECT_NE(file.find("From: 358401234567\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\n\nHello world"), std::string::npos) << file;
    EXPECT_EQ(file.find("CDSI"), std::string::npos) << file;
    EXPECT_GE(engine.wait_for_log("Unsolicited: \\+CDSI: \"SM\",9", 1000), 0) << engine.log();
}

TEST(HostileModem, ASlotAnsweringWithAHugeLineIsSkippedAndTheOthersAreReceived)
{
    modem_simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    int slots[3];
    for (int &s : slots) {
        s = sim.store("SM", 0, HELLO_PDU);
        ASSERT_GT(s, 0);
    }
    std::string bad = "AT+CMGR=" + std::to_string(slots[1]);
    ASSERT_TRUE(sim.fault("longline:200000 match=^AT\\+CMGR=" + std::to_string(slots[1]) + "$ times=0"));
    engine_run engine;
    ASSERT_TRUE(engine.start(modem_options(sim, true))) << engine.error();
    ASSERT_TRUE(poll_until([&] { return files_in(engine.incoming()).size() == 2; }, 20000)) << engine.log();
    // The third slot came in the same pass as the first, after the bad one.
    std::vector<std::string> commands = sim.commands();
    int bad_at = -1, third_at = -1, second_check = -1, checks = 0;
    for (int i = 0; i < (int)commands.size(); i++) {
        if (commands[i] == bad && bad_at < 0)
            bad_at = i;
        if (commands[i] == "AT+CMGR=" + std::to_string(slots[2]) && third_at < 0)
            third_at = i;
        if (commands[i] == "AT+CPMS?" && ++checks == 2)
            second_check = i;
    }
    ASSERT_GE(bad_at, 0);
    EXPECT_GT(third_at, bad_at);
    EXPECT_TRUE(second_check < 0 || third_at < second_check);
    // Skipped from then on, and the message stays on the modem.
    int check_count = 0;
    ASSERT_TRUE(
        poll_until([&] { return (check_count = sim.count_command("AT+CPMS?")) >= 3; }, 20000))
        << engine.log();
    EXPECT_EQ(sim.count_command(bad), 1) << engine.log();
    EXPECT_EQ(sim.stored_count(), 1);
    EXPECT_EQ(engine.count_log("gives no usable answer"), 1) << engine.log();
}

TEST(HostileModem, ABurstWithoutALineEndDelaysTheNextFileOnlyBriefly)
{
    modem_simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    ASSERT_TRUE(sim.fault("burst:1000000 match=^AT\\+CMGS"));
    engine_run engine;
    ASSERT_TRUE(engine.start(modem_options(sim, false))) << engine.error();
    ASSERT_GE(engine.wait_for_log("Modem is initialized", 20000), 0) << engine.log();
    ASSERT_TRUE(engine.put_outgoing("first", "To: 358401234567\n\nfirst\n"));
    ASSERT_TRUE(engine.put_outgoing("second", "To: 358401234567\n\nsecond\n"));
    // The next queued file is sent within 30 s.
    EXPECT_TRUE(poll_until(
        [&] {
            return path_exists(engine.sent() + "/second") && !path_exists(engine.sent() + "/second.LOCK");
        },
        30000))
        << engine.log();
    EXPECT_GE(engine.wait_for_log("Dropped [0-9]+ bytes of modem output", 1000), 0) << engine.log();
}
