// Modem commands of the regular run: the answer line, the USSD text and its
// handler, the log and statistics lines, against the simulated modem.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>

#include "coding/pdu.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "foundation/stats.h"
#include "spooler/spooler_test_support.h"
#include "spooler/handler/modem_commands.h"

// Four line-end characters between the name and OK shrink to one blank, and an answer of line ends
// alone becomes an empty string rather than a single blank.
TEST(ModemCommandText, AnswerIsFlattenedToOneLine)
{
    struct {
        const char *answer;
        const char *flat;
    } cases[] = {
        {"\r\nSIM01A01\r\n\r\nOK\r\n", "SIM01A01 OK"},
        {"  a   b\r\n", "a b"},
        {"OK", "OK"},
        {"\r\n\r\n", ""},
    };
    for (const auto &c : cases) {
        // flatten_answer rewrites its argument in place, so each literal goes into a writable
        // array first; a new case must fit its 64 bytes with the closing zero.
        char text[64];
        strcpy(text, c.answer);
        flatten_answer(text);
        EXPECT_STREQ(text, c.flat) << c.answer;
    }
}

TEST(ModemCommandText, UssdTextIsDecodedAsConfigured)
{
    // The packed form is made by the project's own encoder, so the second case is a round trip:
    // what encode_gsm7_hex packs, decode_ussd_text must unpack.
    char gsm7[64];
    ASSERT_GT(encode_gsm7_hex("Balance 5", gsm7, sizeof gsm7, 1), 0);
    // In the first case the hex is read four digits at a time: 0053 is S, 0061 is a, and the last
    // group 20AC is the euro sign, expected as its three UTF-8 bytes. With convert 4 it is two
    // digits at a time: 48 69 0A 21 is H, i, a line feed that is dropped, and the exclamation
    // mark.
    struct {
        std::string answer;
        int convert;
        int found;
        const char *text;
    } cases[] = {
        {"OK +CUSD: 0,\"00530061006C0064006F00200035002020AC\",72", 1, 1, "Saldo 5 \xE2\x82\xAC"},
        {std::string("OK +CUSD: 0,\"") + gsm7 + "\",15", 2, 1, "Balance 5"},
        {"OK +CUSD: 0,\"48690A21\",15", 4, 1, "Hi!"},   // control characters go
        {"OK +CUSD: 0,\"Balance 5.00 EUR\",15", 3, 1, "Balance 5.00 EUR"},
        {"OK +CUSD: 0,\"Balance 5.00 EUR\",15", 1, 1, "Balance 5.00 EUR"},   // not hex: as it stands
        {"OK +CUSD: 4", 1, 0, ""},
        {"OK", 1, 0, ""},
    };
    for (const auto &c : cases) {
        char out[256];
        EXPECT_EQ(decode_ussd_text(c.answer.c_str(), c.convert, out, sizeof out), c.found) << c.answer;
        // Compared for answers without quoted text too: out must then be an empty string, not
        // whatever the array held before.
        EXPECT_STREQ(out, c.text) << c.answer;
    }
}

TEST(ModemCommandText, CharsetIsAPlainWordOrError)
{
    // A missing closing quote is tolerated, as the IRA case shows. An empty word, or one with
    // shell characters such as $, ( or ;, becomes ERROR as a whole instead of being shortened to
    // its harmless part.
    struct {
        const char *answer;
        const char *word;
    } cases[] = {
        {"\r\n+CSCS: \"UCS2\"\r\n\r\nOK\r\n", "UCS2"},
        {"+CSCS: \"8859-1\"\r\nOK", "8859-1"},
        {"+CSCS: \"IRA", "IRA"},
        {"ERROR", "ERROR"},
        {"+CSCS: \"\"\r\nOK", "ERROR"},
        {"+CSCS: \"$(touch X)\"\r\nOK", "ERROR"},
        {"+CSCS: \"GSM;reboot\"", "ERROR"},
    };
    for (const auto &c : cases) {
        char out[41];
        ussd_charset_word(c.answer, out, sizeof out);
        EXPECT_STREQ(out, c.word) << c.answer;
    }
}

namespace {

// Points the log and statistics files of the regular run into the test's own directory without
// creating them, so a test can take a missing file as proof that no line was written.
class ModemCommands : public SimulatedModemTest {
protected:
    void SetUp() override
    {
        SimulatedModemTest::SetUp();
        strcpy(global_settings.shell, "/bin/sh");
        // The USSD answer file is created in temp_dir, which is why the handler test can expect
        // its path to begin with the test directory.
        copy_text(temp_dir, sizeof temp_dir, dir.c_str());
        device_settings_record &dev = device_settings[0];
        logfile = dir + "/regular.log";
        statfile = dir + "/stat";
        strcpy(dev.regular_run_logfile, logfile.c_str());
        strcpy(dev.regular_run_statfile, statfile.c_str());
        // The answer lines expected in the log carry this number, as in ",6, LTE1: CMD:", while
        // the statistics lines carry 5.
        dev.regular_run_loglevel = 6;
        ASSERT_TRUE(sim.set("echo", "0"));   // as after the modem's initialisation
    }

    std::string logfile, statfile;
};

}   // namespace

TEST_F(ModemCommands, AnswersGoToTheLogAndStatisticsFiles)
{
    // The second argument is the command's place in the run, counted from 1. It matters for the
    // wake-up, which is sent before the first command only.
    EXPECT_EQ(cmd_to_modem("AT+CGMR", 1), 1);
    EXPECT_EQ(sent("AT+CGMR"), 1);
    std::string log = read_file(logfile);
    EXPECT_NE(log.find(",6, LTE1: CMD: AT+CGMR: SIM01A01 OK\n"), std::string::npos) << log;
    EXPECT_NE(read_file(statfile).find(",5, LTE1: CMD: AT+CGMR: SIM01A01 OK\n"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(logfile.c_str(), &st), 0);
    // The command itself creates the file, so this checks the mode it chooses: the group may read
    // the answers, others get nothing.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Lower-case AT+CSQ updates the signal statistics too; a PIN stays out of the files.
    ASSERT_TRUE(sim.set("csq", "17,3"));
    EXPECT_EQ(cmd_to_modem("at+csq", 2), 1);
    EXPECT_EQ(device_stats[0].ssi, 17);
    EXPECT_EQ(device_stats[0].ber, 3);
    EXPECT_EQ(cmd_to_modem("AT+CPIN=\"4321\"", 3), 1);
    EXPECT_EQ(read_file(logfile).find("4321"), std::string::npos) << read_file(logfile);
    EXPECT_EQ(read_file(statfile).find("4321"), std::string::npos);
}

// A carriage return inside a command would end it early and let the rest run as a second command,
// here one that deletes messages. The refusal still returns 1, because 0 is kept for a port that
// did not open.
TEST_F(ModemCommands, CommandWithALineEndOrCtrlZIsRefused)
{
    const char *cases[] = {"AT+CGMR\rAT+CMGD=1,4", "AT\nAT+CFUN=0", "AT+CMGS=10\x1a"};
    for (const char *c : cases) {
        size_t before = sim.commands().size();
        EXPECT_EQ(cmd_to_modem(c, 1), 1);
        EXPECT_EQ(sim.commands().size(), before) << c;
    }
    // The refusal goes to the main log, with the control characters spelled out as \r and ^Z so
    // that the entry stays on one line. The regular log gets nothing, as there was no answer.
    std::string log = log_text();
    EXPECT_NE(
        log.find(",3, LTE1: Modem command refused, it holds a line end or Ctrl-Z: AT+CGMR\\rAT+CMGD=1,4"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("AT+CMGS=10^Z"), std::string::npos) << log;
    EXPECT_FALSE(exists(logfile));
}

TEST_F(ModemCommands, UssdAnswerIsDecodedAndRewrittenByTheHandler)
{
    device_settings_record &dev = device_settings[0];
    dev.ussd_convert = 1;
    ASSERT_TRUE(sim.set("ussd_encoding", "ucs2"));
    ASSERT_TRUE(sim.set("ussd_dcs", "72"));
    ASSERT_TRUE(sim.set("ussd_reply", "Saldo 5"));
    ASSERT_TRUE(sim.set("cscs", "UCS2"));
    // The handler records its arguments and rewrites the answer.
    std::string handler = dir + "/ussd.sh";
    // One run gives seven lines: the argument count, five arguments in brackets, and the answer
    // file's single line. The file is printed before the last echo overwrites it, so both the text
    // handed over and the text read back can be checked.
    write_file(handler, "#!/bin/sh\n"
                        "{ echo \"argc=$#\"; for a in \"$@\"; do echo \"[$a]\"; done; cat \"$2\"; } >> " +
                            dir +
                            "/calls\n"
                            "echo 'rewritten by the handler' > \"$2\"\n");
    chmod(handler.c_str(), 0755);
    strcpy(dev.eventhandler_ussd, handler.c_str());

    // The command carries shell substitutions, backquotes and a backslash before a quote. It must
    // reach the handler as one unchanged argument, with none of it run by a shell.
    const char *command = "AT+CUSD=1,\"*100#$(touch X)`touch Y`\\\",15";
    EXPECT_EQ(cmd_to_modem(command, 1), 1);
    std::vector<std::string> lines;
    std::istringstream calls(read_file(dir + "/calls"));
    for (std::string line; std::getline(calls, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 7u) << read_file(dir + "/calls");
    EXPECT_EQ(lines[0], "argc=5");
    EXPECT_EQ(lines[1], "[USSD]");
    EXPECT_EQ(lines[2].rfind("[" + dir + "/quorad.", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "[LTE1]");
    EXPECT_EQ(lines[4], "[UCS2]");
    EXPECT_EQ(lines[5], "[" + std::string(command) + "]");
    // The decoded text is added after the raw answer, behind two slashes, so the handler sees both
    // the UCS-2 digits and their meaning.
    EXPECT_EQ(lines[6], "OK +CUSD: 0,\"00530061006C0064006F00200035\",72 // Saldo 5");
    EXPECT_FALSE(exists(dir + "/X"));
    EXPECT_FALSE(exists(dir + "/Y"));
    EXPECT_FALSE(exists(lines[2].substr(1, lines[2].size() - 2)));   // the answer file is gone
    EXPECT_NE(read_file(logfile).find("CMD: " + std::string(command) + ": rewritten by the handler\n"),
              std::string::npos)
        << read_file(logfile);

    // The 9-character AT+CUSD=1 is a plain command: no handler.
    sys_unlink_quietly((dir + "/calls").c_str());
    EXPECT_EQ(cmd_to_modem("AT+CUSD=1", 2), 1);
    EXPECT_FALSE(exists(dir + "/calls"));
}

// The parent directory does not exist, so both opens fail. The first failure must not keep the
// statistics file from being tried, and the result stays 1.
TEST_F(ModemCommands, UnwritableFilesAreLoggedAndTheCommandCountsAsDone)
{
    device_settings_record &dev = device_settings[0];
    strcpy(dev.regular_run_logfile, (dir + "/missing/regular.log").c_str());
    strcpy(dev.regular_run_statfile, (dir + "/missing/stat").c_str());
    EXPECT_EQ(cmd_to_modem("AT+CGMR", 1), 1);
    std::string log = log_text();
    EXPECT_NE(log.find(",3, LTE1: Cannot open " + dir + "/missing/regular.log. No such file or directory"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(",3, LTE1: Cannot open " + dir + "/missing/stat. No such file or directory"),
              std::string::npos)
        << log;
}

TEST_F(ModemCommands, LinkedOrSpecialLogFilesAreNotWritten)
{
    std::string victim = dir + "/victim";
    write_file(victim, "root's own\n");
    struct {
        const char *what;
        std::function<int(const std::string &)> plant;
    } cases[] = {
        {"link", [&](const std::string &p) { return symlink(victim.c_str(), p.c_str()); }},
        {"FIFO", [](const std::string &p) { return mkfifo(p.c_str(), 0644); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The second round would find the links of the first still in place, and mkfifo fails on
        // an existing name, so each path is cleared before planting.
        for (const std::string *p : {&logfile, &statfile}) {
            sys_unlink_quietly(p->c_str());
            ASSERT_EQ(c.plant(*p), 0);
        }
        clear_log();
        // Opening a FIFO for writing normally blocks until a reader comes. The time limit turns
        // such a hang into a failed test instead of a stuck run.
        EXPECT_EQ(run_bounded([] { return cmd_to_modem("AT+CGMR", 1); }, 5000), 1);
        std::string log = log_text();
        EXPECT_NE(log.find("Cannot open " + logfile + ". "), std::string::npos) << log;
        EXPECT_NE(log.find("Cannot open " + statfile + ". "), std::string::npos) << log;
    }
    EXPECT_EQ(read_file(victim), "root's own\n");
}

TEST_F(ModemCommands, AnAnswerFileReplacedByAFifoOrALinkIsNotRead)
{
    ASSERT_TRUE(sim.set("ussd_reply", "Saldo 5"));
    std::string secret = dir + "/secret";
    write_file(secret, "not for the log\n");
    std::string handler = dir + "/ussd.sh";
    strcpy(device_settings[0].eventhandler_ussd, handler.c_str());
    struct {
        const char *what;
        std::string replace;
    } cases[] = {
        {"FIFO", "mkfifo \"$2\""},
        {"link", "ln -s '" + secret + "' \"$2\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The handler removes the answer file first because mkfifo and ln both refuse a name that
        // exists. The path it was given then leads to something other than a regular file.
        write_file(handler, "#!/bin/sh\nrm -f \"$2\"\n" + c.replace + "\n");
        chmod(handler.c_str(), 0755);
        sys_unlink_quietly(logfile.c_str());
        EXPECT_EQ(run_bounded([] { return cmd_to_modem("AT+CUSD=1,\"*100#\",15", 1); }, 10000), 1);
        std::string log = read_file(logfile);
        // When the file cannot be read back, the log line falls back on the modem's answer as it
        // was before the handler ran; the link's target must not show up in it.
        EXPECT_NE(log.find("CMD: AT+CUSD=1,\"*100#\",15: OK +CUSD: 0,\"Saldo 5\""), std::string::npos) << log;
        EXPECT_EQ(log.find("not for the log"), std::string::npos) << log;
    }
}

// Silence is not an error for the caller: the result is 1, but without an answer neither file is
// even created.
TEST_F(ModemCommands, SilentModemLeavesNoLine)
{
    ASSERT_TRUE(sim.fault("silence match=CGMR"));
    EXPECT_EQ(cmd_to_modem("AT+CGMR", 1), 1);
    EXPECT_FALSE(exists(logfile));
    EXPECT_FALSE(exists(statfile));
}

TEST_F(ModemCommands, OwnPatternWaitsForItsWordAndWakeUpComesFirst)
{
    device_settings[0].needs_wakeup_at = 1;
    // The word in brackets is the text to wait for in the answer. It is not sent, so the modem
    // sees ATI, yet the log line shows the command as it was configured, brackets included.
    EXPECT_EQ(cmd_to_modem("[Revision]ATI", 1), 1);
    EXPECT_EQ(cmd_to_modem("AT+CGMI", 2), 1);
    std::vector<std::string> commands = sim.commands();
    ASSERT_GE(commands.size(), 3u);
    EXPECT_EQ(sent("AT"), 1);   // only before the first command of the run
    // The last three commands are AT, ATI and AT+CGMI, so counting back from the end finds the
    // wake-up directly before the first real command, whatever the setup sent earlier.
    EXPECT_EQ(commands[commands.size() - 3], "AT");
    EXPECT_EQ(commands[commands.size() - 2], "ATI");
    EXPECT_NE(read_file(logfile).find("CMD: [Revision]ATI: Simulated Modems SIM-LTE1 Revision: SIM01A01"),
              std::string::npos)
        << read_file(logfile);
}
