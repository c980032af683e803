// Taking a modem out of service and back, the regular run's commands and
// USSD requests, and voice-call files: the real engine against simulated modems.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/deliver_pdu.h"
#include "support/dir_list.h"
#include "support/engine.h"
#include "support/modemsim.h"
#include "support/temp_dir.h"

namespace {

// The shared base turns receiving off and keeps the waits short, so a test names only what it
// adds. The extra lines go after the base ones.
std::vector<std::string> modem_settings(std::vector<std::string> extra = {})
{
    std::vector<std::string> s = {"incoming = no", "delaytime = 1", "startsleeptime = 0", "read_timeout = 1"};
    s.insert(s.end(), extra.begin(), extra.end());
    return s;
}

// Splits at line feeds and drops them: "a\nb\n" gives "a" and "b". A trailing line feed adds no
// empty entry, because start has then reached the end of the text, but an empty line in the middle
// does give one. Empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// A directory of the test's own, for files the engine only reads or hooks write.
struct scratch_dir {
    // An ASSERT cannot be used in a constructor, so a failure shows only as an empty path, which
    // the tests check first.
    scratch_dir() : path(make_temp_dir("cd2-service")) {}
    // Locals are destroyed in reverse order. A scratch_dir declared before the engine_run
    // therefore outlives it, and the engine never loses these files while it runs.
    ~scratch_dir() { remove_tree(path); }
    std::string path;
};

}   // namespace

// LTE1 alone is named in the suspend file. It goes through a suspend, a break of one pass, a
// silent stretch in which LTE2 sends, and a resume that must pick up settings changed in the
// meantime.
TEST(ModemService, SuspendedModemFallsSilentWhileTheOtherSendsAndComesBackRefreshed)
{
    scratch_dir scratch;
    ASSERT_FALSE(scratch.path.empty());
    std::string suspend = scratch.path + "/suspend";
    engine_options eo;
    eo.devices = {engine_device("LTE1"), engine_device("LTE2")};
    // The start and stop commands differ in their CFUN value, so the simulator's command list
    // shows which of the two the engine sent.
    for (auto &d : eo.devices) {
        d.modem_disabled = false;
        d.settings = modem_settings({"start = AT+CFUN=1", "stop = AT+CFUN=4"});
    }
    eo.devices[0].settings.push_back("read_configuration_after_suspend = yes");
    eo.global_settings = {"suspend = " + suspend, "delaytime = 1", "errorsleeptime = 1"};
    eo.notifier = true;
    engine_run engine;
    ASSERT_TRUE(engine.start(eo)) << engine.error();
    modem_simulator &lte1 = *engine.simulator(0);
    // A message waits on LTE1, which does not receive yet.
    deliver_spec waiting;
    waiting.text = "Read after the refresh";
    ASSERT_GT(lte1.store("SM", 0, deliver_pdu(waiting)), 0);
    // Both handlers must be idle before the suspend file appears, or commands from the start-up
    // could still arrive among those counted below.
    ASSERT_GE(engine.wait_for_log("LTE1: Waiting for messages to send", 20000), 0) << engine.log();
    ASSERT_GE(engine.wait_for_log("LTE2: Waiting for messages to send", 20000), 0) << engine.log();

    ASSERT_TRUE(write_text_file(suspend, "LTE1: SIM card exchange\n"));
    ASSERT_GE(engine.wait_for_log("LTE1: Suspend started. SIM card exchange", 20000), 0) << engine.log();
    ASSERT_GE(lte1.wait_for_command("^AT\\+CFUN=4$", 5000), 0);
    // SIGUSR2 breaks the suspend for one pass; the line still there suspends it again.
    pid_t handler = 0;
    // The handlers are child processes, told apart by the modem name on their command line. If
    // none matches, handler stays 0 and the check below ends the test before a signal goes out.
    for (pid_t pid : engine.children())
        if (engine_run::cmdline(pid).find("LTE1") != std::string::npos)
            handler = pid;
    ASSERT_GT(handler, 0);
    // The first suspend has already sent CFUN=4, so the second wait for it must begin after the
    // commands recorded up to here.
    size_t before_break = lte1.commands().size();
    ASSERT_TRUE(engine.signal(SIGUSR2, handler));
    int broken = engine.wait_for_log("LTE1: Suspend break.", 10000);
    ASSERT_GE(broken, 0) << engine.log();
    // The same text was logged by the first suspend, so the search starts at the position of the
    // break.
    ASSERT_GE(engine.wait_for_log("LTE1: Suspend started. SIM card exchange", 10000, (size_t)broken), 0)
        << engine.log();
    ASSERT_GE(lte1.wait_for_command("^AT\\+CFUN=4$", 5000, before_break), 0);
    // Taken after the second stop command: from here until the suspend file goes, the list must
    // not grow.
    size_t silent_from = lte1.commands().size();

    ASSERT_TRUE(engine.put_outgoing("while-suspended", "To: 358401234567\n\nHello\n"));
    std::string sent = engine.sent() + "/while-suspended";
    ASSERT_TRUE(poll_until([&] { return path_exists(sent); }, 30000)) << engine.log();
    EXPECT_NE(read_text_file(sent).find("\nModem: LTE2\n"), std::string::npos) << read_text_file(sent);

    // LTE1's own section changes while it is out of service.
    std::string config = read_text_file(engine.config_file());
    // Searching from the section header on finds LTE1's own line and not the equal one of LTE2. If
    // the header is missing, section is npos, the second search fails as well, and the check below
    // catches both cases.
    size_t section = config.find("[LTE1]");
    size_t setting = config.find("incoming = no", section);
    ASSERT_NE(setting, std::string::npos);
    // 13 is the length of "incoming = no".
    config.replace(setting, 13, "incoming = yes");
    ASSERT_TRUE(write_text_file(engine.config_file(), config));
    EXPECT_EQ(lte1.commands().size(), silent_from) << "LTE1 spoke while suspended";

    // The new configuration must be complete on disk before this line, because the end of the
    // suspend is what makes LTE1 read it.
    ASSERT_EQ(unlink(suspend.c_str()), 0);
    ASSERT_GE(engine.wait_for_log("LTE1: Suspend ended.", 20000), 0) << engine.log();
    ASSERT_GE(engine.wait_for_log("LTE1: Configuration refreshed.", 20000), 0) << engine.log();
    // CFUN=1 was sent at start-up too, so the search skips everything before the silence.
    ASSERT_GE(lte1.wait_for_command("^AT\\+CFUN=1$", 10000, silent_from), 0) << engine.log();
    // Receiving is on now without a restart: the waiting message arrives.
    ASSERT_TRUE(poll_until([&] { return visible_names(engine.incoming()).size() == 1; }, 30000))
        << engine.log();
    std::vector<std::string> received = visible_names(engine.incoming());
    EXPECT_NE(read_text_file(engine.incoming() + "/" + received[0]).find("Read after the refresh"),
              std::string::npos);
    // A restarted process would read the new settings anyway and prove nothing about the refresh,
    // so no "terminated" entry may appear in the whole run.
    EXPECT_EQ(engine.count_log("LTE2: Suspend"), 0) << engine.log();
    EXPECT_EQ(engine.count_log("terminated"), 0) << engine.log();
}

// One regular run takes a plain command and two USSD requests from a file. Its effects are checked
// in what the modem got, in the run's log, in the statistics the post program saw and in the
// hook's calls.
TEST(ModemService, CommandFileReachesTheModemAndUssdAnswersReachTheHook)
{
    scratch_dir scratch;
    ASSERT_FALSE(scratch.path.empty());
    const std::string &d = scratch.path;
    std::string cmdfile = d + "/commands", logfile = d + "/regular.log", statfile = d + "/stat";
    // The USSD hook records its arguments; the POST_RUN program keeps the statistics it sees.
    ASSERT_TRUE(write_text_file(d + "/ussd.sh", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done >> " + d +
                                                    "/calls\necho --- >> " + d + "/calls\n"));
    // Copied then renamed: the test must never read a copy half written.
    ASSERT_TRUE(write_text_file(d + "/post.sh", "#!/bin/sh\ncp \"$2\" " + d + "/.stat-seen && mv " + d +
                                                    "/.stat-seen " + d + "/stat-seen\n"));
    chmod((d + "/ussd.sh").c_str(), 0755);
    chmod((d + "/post.sh").c_str(), 0755);
    // Both shell forms of command substitution sit inside the USSD string. If a shell evaluated
    // the text, X or Y would appear in the scratch directory.
    std::string hostile = "AT+CUSD=1,\"*101#$(touch " + d + "/X)`touch " + d + "/Y`\",15";
    ASSERT_TRUE(write_text_file(cmdfile, "# balance\n\nAT+CGMR\nAT+CUSD=1,\"*100#\",15\n" + hostile + "\n"));

    engine_options eo;
    eo.devices[0].modem_disabled = false;
    eo.devices[0].simulator_control = {"set ussd_encoding gsm7"};
    // The interval is far longer than the test, which leaves one run to look at. That is why the
    // command counts below can be exactly 1.
    eo.devices[0].settings =
        modem_settings({"regular_run_interval = 3600", "regular_run_cmdfile = " + cmdfile,
                        "regular_run_logfile = " + logfile, "regular_run_statfile = " + statfile,
                        "regular_run_post_run = " + d + "/post.sh", "eventhandler_ussd = " + d + "/ussd.sh",
                        "ussd_convert = 2"});
    engine_run engine;
    ASSERT_TRUE(engine.start(eo)) << engine.error();
    modem_simulator &sim = *engine.simulator(0);
    // The command file goes during the run and the post program's copy comes at its end, so the
    // logs are read only when both have happened.
    ASSERT_TRUE(poll_until([&] { return !path_exists(cmdfile) && path_exists(d + "/stat-seen"); }, 30000))
        << engine.log();

    EXPECT_EQ(sim.count_command("AT+CGMR"), 1);
    EXPECT_EQ(sim.count_command("AT+CUSD=1,\"*100#\",15"), 1);
    EXPECT_EQ(sim.count_command(hostile), 1);
    std::string log = read_text_file(logfile);
    EXPECT_NE(log.find(", LTE1: CMD: AT+CGMR: SIM01A01 OK\n"), std::string::npos) << log;
    // The log line is checked in two pieces, up to the opening quote and from the closing one. The
    // encoded answer between them is left out, and the readable text follows after the slashes.
    EXPECT_NE(log.find(", LTE1: CMD: AT+CUSD=1,\"*100#\",15: OK +CUSD: 0,\""), std::string::npos) << log;
    EXPECT_NE(log.find("\",15 // Balance 5.00 EUR\n"), std::string::npos) << log;
    EXPECT_NE(read_text_file(d + "/stat-seen").find(",5, LTE1: CMD: AT+CGMR: SIM01A01 OK\n"),
              std::string::npos);

    // One hook run per USSD request, the command one literal argument, nothing executed.
    std::vector<std::string> calls = lines_of(read_text_file(d + "/calls"));
    // The hook writes one bracketed line per argument and then ---. Five arguments and the ---
    // make 6 lines a run, and two USSD requests make 12; AT+CGMR causes no run. The second run's
    // command is thus at 6 + 4 = 10.
    ASSERT_EQ(calls.size(), 12u) << read_text_file(d + "/calls");
    EXPECT_EQ(calls[0], "[USSD]");
    EXPECT_EQ(calls[2], "[LTE1]");
    EXPECT_EQ(calls[3], "[GSM]");
    EXPECT_EQ(calls[4], "[AT+CUSD=1,\"*100#\",15]");
    EXPECT_EQ(calls[10], "[" + hostile + "]");
    EXPECT_FALSE(path_exists(d + "/X"));
    EXPECT_FALSE(path_exists(d + "/Y"));
}

// The same call is made twice, first answered and then busy. Both files must end in the sent
// directory, with the outcome in their Result: line.
TEST(ModemService, VoiceCallFilePlaysItsTonesAndEndsInSentWithItsResult)
{
    engine_options eo;
    eo.devices[0].modem_disabled = false;
    eo.devices[0].settings = modem_settings();
    eo.notifier = true;
    engine_run engine;
    ASSERT_TRUE(engine.start(eo)) << engine.error();
    modem_simulator &sim = *engine.simulator(0);
    ASSERT_GE(engine.wait_for_log("Waiting for messages to send", 20000), 0) << engine.log();

    // The tones are the characters of 1234#, each of which becomes one +VTS part of a single
    // command line. The 1 before them is not among the tones.
    ASSERT_TRUE(engine.put_outgoing("call", "To: 358401234567\nVoicecall: yes\n\nTONE: 1 1234#\n"));
    std::string done = engine.sent() + "/call";
    ASSERT_TRUE(poll_until([&] { return path_exists(done); }, 30000)) << engine.log();
    EXPECT_NE(read_text_file(done).find("\nResult: OK\n"), std::string::npos) << read_text_file(done);
    // The file is already in the sent directory, so the commands have been given and a timeout of
    // 0 is enough. The values returned are positions in the command list.
    int dial = sim.wait_for_command("^ATD\\+358401234567;$", 0);
    int tones = sim.wait_for_command("^AT\\+VTS=1;\\+VTS=2;\\+VTS=3;\\+VTS=4;\\+VTS=#$", 0);
    int hangup = sim.wait_for_command("^AT\\+CHUP$", 0);
    // A command that was not found gives -1. Only dial needs a test for it, since the two
    // comparisons then rule it out for the others.
    EXPECT_TRUE(dial >= 0 && dial < tones && tones < hangup) << dial << " " << tones << " " << hangup;

    // A busy line: no tones, the same end, the reason in Result:.
    ASSERT_TRUE(sim.set("dial_result", "BUSY"));
    // The first call's tones stay in the command list, so the search that must find none begins
    // here.
    size_t from = sim.commands().size();
    ASSERT_TRUE(engine.put_outgoing("busy", "To: 358401234567\nVoicecall: yes\n\nTONE: 1 1234#\n"));
    done = engine.sent() + "/busy";
    ASSERT_TRUE(poll_until([&] { return path_exists(done); }, 30000)) << engine.log();
    EXPECT_NE(read_text_file(done).find("\nResult: BUSY\n"), std::string::npos) << read_text_file(done);
    EXPECT_EQ(sim.wait_for_command("^AT\\+VTS", 0, from), -1);
    EXPECT_TRUE(visible_names(engine.failed()).empty());
}
