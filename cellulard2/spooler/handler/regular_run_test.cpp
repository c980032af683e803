// Regular run: the hook command line, the PRE_RUN/POST_RUN order around the
// command file, and the command file's fate.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "spooler/spooler_test_support.h"
#include "spooler/hooks/hooks.h"
#include "spooler/handler/regular_run.h"
#include "modem/modem.h"
#include "support/modemsim.h"

namespace {

// Drives the regular run and the start and stop strings through their public calls, then judges
// them by what stays behind: files, log text, commands sent and the returned value. Two fixtures
// split the work: one switches the modem off and provides a hook script that notes each call in a
// file, the other talks to a simulated modem. Both work through the shared settings in
// device_settings[0], so a test fills in the fields it needs before the call and reads the results
// after it.
class RegularRun : public HandlerTestBase {
protected:
    void SetUp() override
    {
        HandlerTestBase::SetUp();
        strcpy(global_settings.shell, "/bin/sh");
        device_settings[0].modem_disabled = 1;   // no modem traffic in these tests
        // A program that records its arguments, one per line, and the stat file's presence.
        program = dir + "/hook.sh";
        // The output is appended, so two runs of the script stand in the calls file in the order
        // they ran. The brackets make an empty argument visible as [] and show where one with
        // spaces begins and ends. The second argument is the statistics file, whose presence is
        // tested at the moment of the call.
        write_file(program, "#!/bin/sh\n"
                            "{ echo \"argc=$#\"; for a in \"$@\"; do echo \"[$a]\"; done;"
                            "  if [ -e \"$2\" ]; then echo statfile-present; fi; } >> \"" +
                                dir + "/calls\"\n");
        chmod(program.c_str(), 0755);
    }

    std::string program;
};

}   // namespace

TEST_F(RegularRun, HookArgumentsReachTheProgramUnchangedWhateverTheyHold)
{
    // Spaces, an empty value, both kinds of quote, $( ) and backquotes: each would split, drop or
    // execute something if it reached the shell unquoted.
    struct {
        const char *statfile;
        const char *modem;
    } cases[] = {
        {"/var/stat file", "LTE1"},
        {"", "LTE1"},
        {"x'; touch PWNED; echo '", "LTE$(touch PWNED)"},
        {"a\"b`touch PWNED`", "it's"},
    };
    for (const auto &c : cases) {
        // The script appends, so the previous case's lines must go before the exact comparison
        // below.
        sys_unlink_quietly((dir + "/calls").c_str());
        std::string line = regular_run_command(program.c_str(), "PRE_RUN", c.statfile, c.modem);
        // The embedded touch commands use a relative name. Running inside dir makes an executed
        // one leave PWNED where the last check looks.
        std::string command = "cd '" + dir + "' && " + line;
        ASSERT_EQ(system(command.c_str()), 0) << line;
        // argc stays 3 even with the empty statfile: the argument is passed as an empty one, so
        // the modem name does not slide into its place.
        std::string expected = std::string("argc=3\n[PRE_RUN]\n[") + c.statfile + "]\n[" + c.modem + "]\n";
        EXPECT_EQ(read_file(dir + "/calls"), expected) << line;
        EXPECT_FALSE(exists(dir + "/PWNED")) << line;
    }
}

TEST_F(RegularRun, SameProgramRunsBeforeAndAfterTheCommandFile)
{
    device_settings_record &dev = device_settings[0];
    strcpy(dev.regular_run, program.c_str());
    strcpy(dev.regular_run_post_run, program.c_str());
    // The awkward name takes the quoting through the whole run too, not just through
    // regular_run_command.
    std::string statfile = dir + "/it's stat $(touch PWNED)";
    strcpy(dev.regular_run_statfile, statfile.c_str());
    std::string cmdfile = dir + "/commands";
    strcpy(dev.regular_run_cmdfile, cmdfile.c_str());
    write_file(statfile, "old answers\n");
    // The comment and the empty line are passed over and the two commands are handled. With
    // nothing unsent, the file is deleted, as checked below.
    write_file(cmdfile, "# comment\n\nAT+CSQ\nAT+COPS?\n");

    EXPECT_EQ(modem_regular_run(), 1);

    // PRE_RUN still sees the last run's statistics; they are gone before POST_RUN.
    EXPECT_EQ(read_file(dir + "/calls"), "argc=3\n[PRE_RUN]\n[" + statfile +
                                             "]\n[LTE1]\nstatfile-present\n"
                                             "argc=3\n[POST_RUN]\n[" +
                                             statfile + "]\n[LTE1]\n");
    EXPECT_FALSE(exists(cmdfile));
    std::string log = log_text();
    EXPECT_NE(log.find("Running a regular_run (PRE_RUN)"), std::string::npos) << log;
    // Both settings name the same program, so the second run is logged as regular_run and not as
    // regular_run_post_run.
    EXPECT_NE(log.find("Running a regular_run POST_RUN"), std::string::npos) << log;
}

TEST_F(RegularRun, FailingProgramIsReportedAndTheRunGoesOn)
{
    device_settings_record &dev = device_settings[0];
    std::string failing = dir + "/fail.sh";
    write_file(failing, "#!/bin/sh\nexit 3\n");
    chmod(failing.c_str(), 0755);
    strcpy(dev.regular_run, failing.c_str());
    strcpy(dev.regular_run_post_run, program.c_str());

    // A program's exit status is logged and raised as an alarm but does not enter the result,
    // which only a command that could not be sent turns to 0.
    EXPECT_EQ(modem_regular_run(), 1);
    std::string log = log_text();
    EXPECT_NE(log.find(",3, LTE1: Regular_run " + failing + " PRE_RUN returned 3"), std::string::npos) << log;
    EXPECT_NE(log.find("Running a regular_run_post_run POST_RUN"), std::string::npos) << log;
    EXPECT_NE(read_file(dir + "/calls").find("[POST_RUN]"), std::string::npos);
}

TEST_F(RegularRun, CommandsNotSentStayInTheCommandFile)
{
    device_settings_record &dev = device_settings[0];
    // The modem is enabled again here, so the first command needs the port, and the device path
    // below does not exist.
    dev.modem_disabled = 0;
    dev.device_open_retries = 1;
    strcpy(dev.device, (dir + "/no-such-tty").c_str());
    std::string cmdfile = dir + "/commands";
    strcpy(dev.regular_run_cmdfile, cmdfile.c_str());
    write_file(cmdfile, "# comment\nAT+CSQ\nAT+COPS?\n");

    EXPECT_EQ(modem_regular_run(), 0);
    EXPECT_EQ(read_file(cmdfile), "AT+CSQ\nAT+COPS?\n");
}

TEST_F(RegularRun, ACommandFileThatIsNoPlainFileIsSkipped)
{
    std::string cmdfile = dir + "/commands";
    strcpy(device_settings[0].regular_run_cmdfile, cmdfile.c_str());
    std::string target = dir + "/target";
    write_file(target, "AT+CSQ\n");
    struct {
        const char *what;
        std::function<int()> plant;
    } cases[] = {
        {"FIFO", [&] { return mkfifo(cmdfile.c_str(), 0644); }},
        {"link to /dev/zero", [&] { return symlink("/dev/zero", cmdfile.c_str()); }},
        {"link to a command file", [&] { return symlink(target.c_str(), cmdfile.c_str()); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // mkfifo and symlink fail when the path exists, so the object of the previous case is
        // removed first.
        sys_unlink_quietly(cmdfile.c_str());
        ASSERT_EQ(c.plant(), 0);
        clear_log();
        // The time bound turns a read that blocks on the FIFO, or never ends on /dev/zero, into a
        // failure instead of a hanging test. A skipped file counts as success, hence 1.
        EXPECT_EQ(run_bounded([] { return modem_regular_run(); }, 5000), 1);
        struct stat st;
        // lstat looks at the link itself, so this holds only if the link was left in place.
        EXPECT_EQ(lstat(cmdfile.c_str(), &st), 0);   // skipped, not read and deleted
        EXPECT_EQ(log_text().find("cmd_to_modem"), std::string::npos) << log_text();
    }
    EXPECT_EQ(read_file(target), "AT+CSQ\n");
}

namespace {

// The start and stop strings against the simulated modem through the real link.
class ModemStrings : public SimulatedModemTest {
protected:
    void SetUp() override
    {
        SimulatedModemTest::SetUp();
        device_settings_record &dev = device_settings[0];
        dev.startsleeptime = 0;
        strcpy(dev.start, "AT+CFUN=1\r");
        strcpy(dev.stop, "AT+CFUN=4\r");
    }
};

}   // namespace

TEST_F(ModemStrings, RejectedStringIsTriedTwiceAndReportedWithItsError)
{
    // This one fault has to last for four commands: two tries of the start string and two of the
    // stop string.
    ASSERT_TRUE(sim.fault("cme:3 match=CFUN times=0"));
    ASSERT_EQ(ensure_modem_open(), 1);
    // The result is 1 although the modem refused: only a terminate during the sleep gives 0, and
    // the sleep time is 0 here.
    EXPECT_EQ(send_startstring(), 1);
    EXPECT_EQ(sent("AT+CFUN=1"), 2);
    std::string log = log_text();
    EXPECT_NE(log.find(",3, LTE1: Modem did not accept the start string, "), std::string::npos) << log;

    EXPECT_EQ(send_stopstring(), 1);
    EXPECT_EQ(sent("AT+CFUN=4"), 2);
    EXPECT_NE(log_text().find("Modem did not accept the stop string, "), std::string::npos) << log_text();
}

TEST_F(ModemStrings, AcceptedStringIsSentOnceAndTerminateInItsSleepStops)
{
    ASSERT_EQ(ensure_modem_open(), 1);
    device_settings[0].startsleeptime = 5;
    // The stop request arrives during the sleep after the accepted string.
    std::thread stopper([this] {
        // Polls for up to 500 x 10 ms, about 5 seconds, for the line logged just before the sleep.
        // Setting terminate earlier could end the exchange itself and not the sleep.
        for (int i = 0;
             i < 500 && log_text().find("Spending sleep time after starting (5 sec)") == std::string::npos;
             i++)
            usleep(10000);
        terminate = 1;
    });
    EXPECT_EQ(send_startstring(), 0);
    // Joined before terminate is cleared, or the thread could set it again afterwards and leave it
    // on for later tests.
    stopper.join();
    terminate = 0;
    EXPECT_EQ(sent("AT+CFUN=1"), 1);
    EXPECT_EQ(log_text().find("did not accept"), std::string::npos) << log_text();
}

TEST_F(ModemStrings, StopStringNeedsAnOpenablePort)
{
    strcpy(device_settings[0].device, (dir + "/no-such-tty").c_str());
    // Stopping opens the port itself, unlike starting, and still returns 1 when that fails.
    EXPECT_EQ(send_stopstring(), 1);
    EXPECT_NE(log_text().find("Cannot send stop string to the modem"), std::string::npos) << log_text();
}
