// The AT+CMGS dialogue of single parts end to end: how the engine reacts to
// the modem's answers (errors, a missing prompt, retries, the echo check),
// which service centre a retry uses, and what becomes of the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <utility>
#include <vector>
#include <sys/stat.h>

#include "support/dir_list.h"
#include "support/temp_dir.h"
#include "support/text_file.h"
#include "support/engine.h"
#include "support/modemsim.h"

namespace {

// One sending modem on the simulator, answering quickly, notifier on.
engine_options sending_engine(const modem_simulator &sim, std::vector<std::string> global)
{
    engine_options eo;
    eo.devices[0].device = sim.device();
    eo.devices[0].modem_disabled = false;
    eo.devices[0].settings = {"incoming = no", "delaytime = 1", "startsleeptime = 0", "read_timeout = 1"};
    eo.global_settings = std::move(global);
    eo.notifier = true;
    return eo;
}

// Commands from the first AT+CMGS on, without the status poll's.
std::vector<std::string> send_dialogue(const modem_simulator &sim)
{
    std::vector<std::string> out;
    bool started = false;
    for (const auto &c : sim.commands()) {
        if (c.find("CMGS=") != std::string::npos)
            started = true;
        if (!started)
            continue;
        if (c == "AT+CGSN" || c == "AT+CSQ" || c.compare(0, 7, "AT+COPS") == 0 || c == "AT+CEREG?" ||
            c == "AT+CGATT?" || c == "AT+QNWINFO" || c == "AT+QTEMP")
            break;   // the status poll after the file
        out.push_back(c.compare(0, 2, "> ") == 0 ? "> PDU" : c);
    }
    return out;
}

std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    for (const auto &x : v)
        s += x + "\n";
    return s;
}

struct dialogue_case {
    const char *what;
    std::vector<std::string> device;     // extra device settings
    std::vector<std::string> faults;     // simulator faults before the file
    std::string file;                    // message file
    const char *ends_in;                 // "sent" or "failed"
    std::vector<std::string> dialogue;   // expected commands from the first AT+CMGS
    std::string in_file;                 // text the finished file holds
    const char *before = nullptr;        // a command expected before the first AT+CMGS
};

}   // namespace

TEST(SendDialogue, AnswersOfTheModemDecideRetriesAndOutcome)
{
    const std::string to = "To: 358401234567\n";
    dialogue_case cases[] = {
        {"an ERROR to AT+CMGS: no PDU, one retry after a new initialisation",
         {"send_retries = 1"},
         {"error match=^AT\\+CMGS"},
         to + "\nHello\n",
         "sent",
         {"AT+CMGS=19", "AT", "ATE0", "AT+CMEE=1", "AT+CPIN?", "AT+CREG?", "AT+CMGF=0", "AT+CMGS=19",
          "> PDU"},
         "\nSent: "},
        {"no prompt: the PDU goes all the same",
         {},
         {"noprompt match=^AT\\+CMGS"},
         to + "\nHello\n",
         "sent",
         {"AT+CMGS=19", "> PDU"},
         "\nSent: "},
        {"retries 0 from the file: exactly one attempt",
         {"send_retries = 5"},
         {"pdu_error:500 match=^AT\\+CMGS times=0"},
         to + "Retries: 0\n\nHello\n",
         "failed",
         {"AT+CMGS=19", "> PDU"},
         "\nFail_reason: +CMS ERROR: 500"},
        {"verify_pdu: echo on for the send, off afterwards",
         {"verify_pdu = yes"},
         {},
         to + "\nHello\n",
         "sent",
         {"ATE1+CMGS=19", "> PDU", "ATE0"},
         "\nSent: "},
        {"a retry falls back to the modem's own service centre",
         {"smsc = 358000000001", "send_retries = 1"},
         {"pdu_error:500 match=^AT\\+CMGS"},
         to + "SMSC: 358999999999\n\nHello\n",
         "sent",
         {"AT+CMGS=19", "> PDU", "AT", "ATE0", "AT+CMEE=1", "AT+CPIN?", "AT+CREG?", "AT+CMGF=0",
          "AT+CSCA=\"+358000000001\"", "AT+CMGS=19", "> PDU"},
         "\nSent: ",
         "AT+CSCA=\"+358999999999\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        modem_simulator sim;
        ASSERT_TRUE(sim.start()) << sim.error();
        engine_options eo = sending_engine(sim, {"errorsleeptime = 1", "trust_outgoing = yes"});
        for (const auto &s : c.device)
            eo.devices[0].settings.push_back(s);
        engine_run engine;
        ASSERT_TRUE(engine.start(eo)) << engine.error();
        ASSERT_GE(engine.wait_for_log("Waiting for messages to send", 20000), 0) << engine.log();
        for (const auto &f : c.faults)
            ASSERT_TRUE(sim.fault(f)) << f;
        ASSERT_TRUE(engine.put_outgoing("msg", c.file));
        std::string done = engine.path(c.ends_in) + "/msg";
        ASSERT_TRUE(poll_until([&] { return path_exists(done); }, 30000)) << engine.log();
        EXPECT_EQ(joined(send_dialogue(sim)), joined(c.dialogue)) << engine.log();
        if (c.before) {
            auto all = sim.commands();
            auto first_send = std::find_if(all.begin(), all.end(), [](const std::string &x) {
                return x.find("CMGS=") != std::string::npos;
            });
            EXPECT_NE(std::find(all.begin(), first_send, std::string(c.before)), first_send) << joined(all);
        }
        std::string file = read_text_file(done);
        EXPECT_NE(file.find(c.in_file), std::string::npos) << file;
        // The file's lock in the queue goes last, after the move and the event.
        EXPECT_TRUE(poll_until([&] { return visible_names(engine.checked()).empty(); }, 10000))
            << joined(visible_names(engine.checked()));
    }
}

TEST(SendDialogue, FilesRefusedBeforeSendingNeitherCountNorSend)
{
    struct {
        const char *what;
        std::string file;
        const char *fail_reason;
    } cases[] = {
        {"no destination", "From: me\n\nHello\n", "No destination"},
        {"a bad alphabet word", "To: 358401234567\nAlphabet: klingon\n\nHello\n", "Invalid alphabet"},
    };
    modem_simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    engine_options eo = sending_engine(sim, {"trust_outgoing = yes", "blockafter = 1"});
    engine_run engine;
    ASSERT_TRUE(engine.start(eo)) << engine.error();
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = "refused" + std::to_string(n++);
        ASSERT_TRUE(engine.put_outgoing(name, c.file));
        std::string done = engine.failed() + "/" + name;
        ASSERT_TRUE(poll_until([&] { return path_exists(done); }, 30000)) << engine.log();
        std::string file = read_text_file(done);
        EXPECT_NE(file.find(std::string("\nFail_reason: ") + c.fail_reason + "\n"), std::string::npos)
            << file;
    }
    EXPECT_EQ(sim.wait_for_command("CMGS", 0), -1);
    // blockafter 1 would block at the first modem failure: refusals are none.
    EXPECT_EQ(engine.count_log("Blocking"), 0) << engine.log();
}

TEST(SendDialogue, AMoveThatLeavesTheFileBehindStopsTheEngine)
{
    modem_simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    engine_options eo = sending_engine(sim, {"trust_outgoing = yes"});
    engine_run engine;
    ASSERT_TRUE(engine.start(eo)) << engine.error();
    ASSERT_GE(engine.wait_for_log("Waiting for messages to send", 20000), 0) << engine.log();
    // The sent directory disappears under the running engine: the move cannot succeed.
    ASSERT_EQ(rmdir(engine.sent().c_str()), 0);
    ASSERT_TRUE(engine.put_outgoing("stuck", "To: 358401234567\n\nHello\n"));
    EXPECT_GE(engine.wait_exit(30000), 0) << engine.log();
    EXPECT_TRUE(engine.wait_group_gone(10000));
    EXPECT_GE(engine.count_log("Fatal error: Cannot move .*/checked/stuck to "), 1) << engine.log();
    EXPECT_GE(engine.count_log("Modem handler 0 terminated abnormally"), 1) << engine.log();
    // Nothing lost: the message is still in its queue, with its result block.
    std::string file = read_text_file(engine.checked() + "/stuck");
    EXPECT_EQ(file.find("To: 358401234567\n"), 0u) << file;
    EXPECT_NE(file.find("\n\nHello\n"), std::string::npos) << file;
}

TEST(SendDialogue, EveryFailureOfTheSendStepIsLoggedAndAlarmed)
{
    struct {
        const char *what;
        const char *fault;
        std::string file;
        bool queued;           // put straight into the queue, past the main process's check
        const char *ends_in;   // "failed" or "sent"
        int level;             // logged at this level and alarmed with it
        const char *trouble;   // @ stands for the file's path
    } cases[] = {
        {"silence after the PDU", "pdu_silence match=^AT\\+CMGS times=0",
         "To: 358401234567\nRetries: 0\n\nHello\n", false, "failed", 3, "The modem did not answer (expected OK)."},
        {"a hex line of odd length", "", "To: 358401234567\nHex: yes\n\n0A0\n", false, "failed", 3,
         "Hex presentation error in sms file @: incorrect length of data: \"0A0\"."},
        {"a hex pair without a digit", "", "To: 358401234567\nHex: yes\n\n01G0\n", false, "failed", 3,
         "Hex conversion error in sms file @: \"G0\"."},
        {"a header check of the sender", "", "To: 358401234567\nAlphabet: klingon\n\nHello\n", true, "failed", 5,
         "Invalid alphabet in file @"},
        {"a text the sender cannot prepare", "", "To: 358401234567\nAlphabet: binary\nUDH-DATA: zz\n\nHello\n", false,
         "failed", 5, "The file @ has incorrect UDH-DATA."},
        {"a message reference with two parts", "", "To: 358401234567\nMessage_reference: 5\n\n" + std::string(200, 'm') + "\n",
         false, "sent", 3, "Message reference works properly with single part only, file @"},
    };
    std::string dir = make_temp_dir("cd2-e2e-alarms");
    ASSERT_FALSE(dir.empty());
    write_text_file(dir + "/alarm.sh", "#!/bin/sh\necho \"$*\" >> '" + dir + "/alarms'\n");
    ASSERT_EQ(chmod((dir + "/alarm.sh").c_str(), 0755), 0);
    modem_simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    engine_options eo = sending_engine(sim, {"errorsleeptime = 1", "trust_outgoing = yes", "alarmlevel = 5",
                                             "alarmhandler = " + dir + "/alarm.sh"});
    eo.dir = dir;
    {
        engine_run engine;
        ASSERT_TRUE(engine.start(eo)) << engine.error();
        ASSERT_GE(engine.wait_for_log("Waiting for messages to send", 20000), 0) << engine.log();
        int n = 0;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_TRUE(sim.clear_faults());
            if (c.fault[0]) {
                ASSERT_TRUE(sim.fault(c.fault));
            }
            std::string name = "file" + std::to_string(n++);
            ASSERT_TRUE(c.queued ? engine.put_checked(name, c.file) : engine.put_outgoing(name, c.file));
            ASSERT_TRUE(poll_until([&] { return path_exists(engine.path(c.ends_in) + "/" + name); }, 30000))
                << engine.log();
            std::string text = c.trouble;
            size_t at = text.find('@');
            if (at != std::string::npos)
                text.replace(at, 1, engine.checked() + "/" + name);
            std::string level = std::to_string(c.level);
            EXPECT_NE(engine.log().find("," + level + ", LTE1: " + text + "\n"), std::string::npos) << engine.log();
            EXPECT_TRUE(poll_until(
                [&] {
                    return read_text_file(dir + "/alarms").find(" " + level + " LTE1 " + text + "\n") !=
                           std::string::npos;
                },
                5000))
                << read_text_file(dir + "/alarms");
        }
        engine.signal(SIGTERM);
        engine.wait_exit(20000);
    }
    EXPECT_TRUE(remove_tree(dir));
}

// A local user rewrites a checked file's destination, or puts a file straight
// into the queue: the handler checks the lists again and sends nothing there.
TEST(SendDialogue, WhatIsSentIsWhatTheListsAllow)
{
    std::string dir = make_temp_dir("cd2-e2e-lists");
    ASSERT_FALSE(dir.empty());
    write_text_file(dir + "/whitelist", "358\n");
    write_text_file(dir + "/blacklist", "3584000\n");
    ASSERT_EQ(mkdir((dir + "/checked").c_str(), 0777), 0);
    write_text_file(dir + "/checked/rewritten", "To: 4915550000666\n\nHello\n");
    write_text_file(dir + "/checked/black", "To: 358400012345\n\nHello\n");
    modem_simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    engine_options eo = sending_engine(sim, {"trust_outgoing = yes", "whitelist = " + dir + "/whitelist",
                                             "blacklist = " + dir + "/blacklist"});
    eo.dir = dir;
    {
        engine_run engine;
        ASSERT_TRUE(engine.start(eo)) << engine.error();
        for (const char *name : {"rewritten", "black"})
            ASSERT_TRUE(poll_until([&] { return path_exists(engine.failed() + "/" + name); }, 30000))
                << engine.log();
        EXPECT_NE(read_text_file(engine.failed() + "/rewritten").find("\nFail_reason: Destination is not whitelisted\n"),
                  std::string::npos);
        EXPECT_NE(read_text_file(engine.failed() + "/black").find("\nFail_reason: Destination is blacklisted\n"),
                  std::string::npos);
        EXPECT_EQ(sim.wait_for_command("CMGS", 0), -1);
        // An allowed destination still goes.
        ASSERT_TRUE(engine.put_outgoing("fine", "To: 358401234567\n\nHello\n"));
        ASSERT_TRUE(poll_until([&] { return path_exists(engine.sent() + "/fine"); }, 30000)) << engine.log();
        engine.signal(SIGTERM);
        engine.wait_exit(20000);
    }
    EXPECT_TRUE(remove_tree(dir));
}
