// The simulated modem's message store, send dialogue and phonebook, seen
// through the modem link as the engine sees them.
#include <sys/wait.h>

#include "modem/modem_test_fixture.h"

namespace {

const char *const PDU_A = "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07";
const char *const PDU_B = "0791448720003023240DD0E474D81C0EBB010000111011315214000BE474D81C0EBBE5E57018";
// SMS-SUBMIT without service centre: 00 | 11 00 0B 91 5348... : 20 TPDU octets after the "00".
const char *const SUBMIT = "0011000B915348101032F40000AA06C8329BFD0E01";

class simulator_test : public modem_link_test {
protected:
    void SetUp() override
    {
        modem_link_test::SetUp();
        exchange("ATE0\r");
    }
};

TEST_P(simulator_test, PreloadedStoreIsListedReadAndDeleted)
{
    ASSERT_EQ(sim.store("SM", 0, PDU_A), 1);
    ASSERT_EQ(sim.store("SM", 1, PDU_B), 2);
    ASSERT_EQ(sim.store("ME", 0, PDU_B), 1);

    EXPECT_EQ(exchange("AT+CPMS?\r", "(\\+CPMS:.*OK)|(ERROR)", "cpms"),
              "+CPMS: \"SM\",2,30,\"SM\",2,30,\"SM\",2,30\r\n\r\nOK\r\n");
    EXPECT_EQ(exchange("AT+CMGD=?\r", "(\\+CMGD:.*OK)|(ERROR)", "cmgd"), "+CMGD: (1,2),(0-4)\r\n\r\nOK\r\n");
    EXPECT_EQ(exchange("AT+CMGL=4\r", "(OK)|(ERROR)", "cmgl"), std::string("+CMGL: 1,0,,30\r\n") + PDU_A +
                                                                   "\r\n+CMGL: 2,1,,30\r\n" + PDU_B +
                                                                   "\r\n\r\nOK\r\n");
    // Listing marked the unread one read: only the stored-unsent status 2 finds none now.
    EXPECT_EQ(exchange("AT+CMGL=0\r", "(OK)|(ERROR)", "cmgl"), "OK\r\n");
    EXPECT_EQ(exchange("AT+CMGR=2\r", "(\\+CMGR:.*OK)|(ERROR)|(OK)", "cmgr"),
              std::string("+CMGR: 1,,30\r\n") + PDU_B + "\r\n\r\nOK\r\n");
    EXPECT_EQ(exchange("AT+CMGD=1\r", "(OK)|(ERROR)", "cmgd"), "OK\r\n");
    EXPECT_EQ(exchange("AT+CMGR=1\r", "(\\+CMGR:.*OK)|(ERROR)|(OK)", "cmgr"), "OK\r\n");
    EXPECT_EQ(exchange("AT+CMGR=31\r"), "+CMS ERROR: 321\r\n (invalid memory index)");

    EXPECT_EQ(exchange("AT+CPMS=\"ME\",\"ME\",\"ME\"\r", "(OK)|(ERROR)", "cpms"),
              "+CPMS: 1,30,1,30,1,30\r\n\r\nOK\r\n");
    EXPECT_NE(exchange("AT+CMGL=4\r", "(OK)|(ERROR)", "cmgl").find(PDU_B), std::string::npos);
    EXPECT_EQ(exchange("AT+CPMS=\"XX\"\r"), "+CMS ERROR: 302\r\n (operation not allowed)");
}

TEST_P(simulator_test, EmptySlotAnswers)
{
    struct row {
        const char *mode;
        const char *answer;
    } rows[] = {
        {"ok", "OK\r\n"},
        {"zero", "+CMGR: 0,,0\r\n\r\nOK\r\n"},
        {"error", "+CMS ERROR: 321\r\n (invalid memory index)"},
    };
    for (const row &r : rows) {
        ASSERT_TRUE(sim.set("empty_cmgr", r.mode));
        EXPECT_EQ(exchange("AT+CMGR=5\r", "(\\+CMGR:.*OK)|(ERROR)|(OK)", "cmgr"), r.answer) << r.mode;
    }
}

TEST_P(simulator_test, SendDialogueGivesReferencesAndChecksTheLength)
{
    ASSERT_TRUE(sim.set("next_ref", "254"));
    for (int expected_ref : {254, 255, 0}) {
        EXPECT_EQ(exchange("AT+CMGS=20\r", "(>)|(ERROR)", "cmgs"), "> ");
        EXPECT_EQ(exchange((std::string(SUBMIT) + "\x1A").c_str(), "(OK)|(ERROR)", "pdu"),
                  "+CMGS: " + std::to_string(expected_ref) + "\r\n\r\nOK\r\n");
    }
    EXPECT_EQ(sim.sent_pdus(), std::vector<std::string>(3, SUBMIT));

    // A length that does not match the PDU is refused, as a modem does.
    exchange("AT+CMGS=19\r", "(>)|(ERROR)", "cmgs");
    EXPECT_EQ(exchange((std::string(SUBMIT) + "\x1A").c_str(), "(OK)|(ERROR)", "pdu"),
              "+CMS ERROR: 304\r\n (invalid PDU mode parameter)");
    // ESC abandons the message.
    exchange("AT+CMGS=20\r", "(>)|(ERROR)", "cmgs");
    EXPECT_EQ(exchange((std::string(SUBMIT) + "\x1B").c_str(), "(OK)|(ERROR)", "pdu"), "OK\r\n");
    EXPECT_EQ(sim.sent_pdus().size(), 3u);
    std::vector<std::string> commands = sim.commands();
    EXPECT_EQ(commands.back(), std::string("> ") + SUBMIT + " <ESC>");
}

TEST_P(simulator_test, SendFaults)
{
    struct row {
        const char *fault;
        const char *prompt_answer;   // null: the prompt step times out
        const char *final_answer;
    } rows[] = {
        {"cms:500 match=CMGS", "+CMS ERROR: 500\r\n (unknown error)", nullptr},
        {"noprompt match=CMGS", nullptr, "+CMGS: 1\r\n\r\nOK\r\n"},
        {"pdu_error:38 match=CMGS", "> ", "+CMS ERROR: 38\r\n (network out of order)"},
        {"pdu_silence match=CMGS", "> ", ""},
    };
    for (const row &r : rows) {
        ASSERT_TRUE(sim.set("next_ref", "1"));
        ASSERT_TRUE(sim.fault(r.fault));
        char answer[256];
        int got = put_command("AT+CMGS=20\r", answer, sizeof answer, "default", "(>)|(ERROR)");
        if (r.prompt_answer) {
            EXPECT_STREQ(answer, r.prompt_answer) << r.fault;
        } else {
            EXPECT_EQ(got, -2) << r.fault;
        }
        if (!r.final_answer)
            continue;
        put_command((std::string(SUBMIT) + "\x1A").c_str(), answer, sizeof answer, "default", "(OK)|(ERROR)");
        EXPECT_STREQ(answer, r.final_answer) << r.fault;
    }
}

TEST_P(simulator_test, StoreSurvivesARestartOfTheModem)
{
    ASSERT_EQ(sim.store("SM", 0, PDU_A), 1);
    ASSERT_TRUE(sim.set("next_ref", "42"));
    close_modem(1);
    sim.stop();
    modemsim_options options;
    options.tcp = GetParam();
    options.dir = sim.dir();
    ASSERT_TRUE(sim.start(options)) << sim.error();
    copy_text(current_device().device, sizeof current_device().device, sim.device().c_str());
    EXPECT_NE(exchange("AT+CMGL=4\r", "(OK)|(ERROR)", "cmgl").find(PDU_A), std::string::npos);
    exchange("AT+CMGS=20\r", "(>)|(ERROR)", "cmgs");
    EXPECT_NE(exchange((std::string(SUBMIT) + "\x1A").c_str(), "(OK)|(ERROR)", "pdu").find("+CMGS: 42"),
              std::string::npos);
}

TEST_P(simulator_test, MissedCallsPhonebook)
{
    ASSERT_TRUE(sim.ok("missed_call +358401111111 145 Alice"));
    ASSERT_TRUE(sim.ok("missed_call 0401234567 129"));
    EXPECT_EQ(exchange("AT+CPBS=\"MC\"\r"), "OK\r\n");
    EXPECT_EQ(exchange("AT+CPBR=?\r", "(OK)|(ERROR)", "cpbr"), "+CPBR: (1-20),40,16\r\n\r\nOK\r\n");
    EXPECT_EQ(exchange("AT+CPBR=1,20\r", "(OK)|(ERROR)", "cpbr"),
              "+CPBR: 1,\"+358401111111\",145,\"Alice\"\r\n+CPBR: 2,\"0401234567\",129,\"\"\r\n\r\nOK\r\n");
    EXPECT_EQ(exchange("AT+CPBW=2\r", "(OK)|(ERROR)", "cpbw"), "OK\r\n");
    EXPECT_EQ(exchange("AT+CPBW=1\r", "(OK)|(ERROR)", "cpbw"), "OK\r\n");
    EXPECT_EQ(exchange("AT+CPBR=1,20\r", "(OK)|(ERROR)", "cpbr"), "OK\r\n");
}

TEST_P(simulator_test, StatusPollAnswers)
{
    struct row {
        const char *command;
        const char *answer;
    } rows[] = {
        {"AT+CGSN\r", "356938035643809\r\n\r\nOK\r\n"},
        {"AT+CIMI\r", "244911234567890\r\n\r\nOK\r\n"},
        {"AT+CSQ\r", "+CSQ: 20,99\r\n\r\nOK\r\n"},
        {"AT+CREG?\r", "+CREG: 0,1\r\n\r\nOK\r\n"},
        {"AT+COPS?\r", "+COPS: 0,0,\"Simnet\",7\r\n\r\nOK\r\n"},
        {"AT+CGATT?\r", "+CGATT: 1\r\n\r\nOK\r\n"},
        {"AT+QNWINFO\r", "+QNWINFO: \"FDD LTE\",\"24491\",\"LTE BAND 3\",1300\r\n\r\nOK\r\n"},
        {"AT+QTEMP\r", "+QTEMP: 32,33,31\r\n\r\nOK\r\n"},
        {"AT+CPIN?\r", "+CPIN: READY\r\n\r\nOK\r\n"},
        {"AT+CSCA?\r", "+CSCA: \"+358405202000\",145\r\n\r\nOK\r\n"},
        {"AT+NOSUCH\r", "ERROR\r\n"},
    };
    for (const row &r : rows)
        EXPECT_EQ(exchange(r.command), r.answer) << r.command;

    // Without a SIM the network answers change with it.
    ASSERT_TRUE(sim.set("sim", "ABSENT"));
    EXPECT_EQ(exchange("AT+CPIN?\r"), "+CME ERROR: 10\r\n (SIM not inserted)");
    EXPECT_EQ(exchange("AT+CREG?\r"), "+CREG: 0,0\r\n\r\nOK\r\n");
    EXPECT_EQ(exchange("AT+CMGL=4\r"), "+CMS ERROR: 310\r\n (SIM not inserted)");
}

TEST_P(simulator_test, NthCommandFault)
{
    ASSERT_TRUE(sim.fault("error nth=3"));
    EXPECT_EQ(exchange("AT\r"), "OK\r\n");
    EXPECT_EQ(exchange("AT\r"), "OK\r\n");
    EXPECT_EQ(exchange("AT\r"), "ERROR\r\n");
    EXPECT_EQ(exchange("AT\r"), "OK\r\n");
}

INSTANTIATE_TEST_SUITE_P(transports, simulator_test, ::testing::Values(false, true), transport_name);

}   // namespace

namespace {

using communicate_test = modem_link_test;

// The terminal mode in a real child process, typed at through a pipe.
TEST_P(communicate_test, TypedLinesReachTheModemAndItsAnswersTheTerminal)
{
    int to_child[2], from_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(from_child), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        close(to_child[1]);
        close(from_child[0]);
        _exit(communicate_mode() ? 0 : 3);
    }
    close(to_child[0]);
    close(from_child[1]);
    auto type = [&](const char *text) {
        return write(to_child[1], text, strlen(text)) == (ssize_t)strlen(text);
    };
    std::string shown;
    auto wait_shown = [&](const char *text) {
        char chunk[512];
        while (shown.find(text) == std::string::npos) {
            pollfd p{from_child[0], POLLIN, 0};
            if (poll(&p, 1, 5000) != 1)
                return false;
            ssize_t n = read(from_child[0], chunk, sizeof chunk);
            if (n <= 0)
                return false;
            shown.append(chunk, static_cast<size_t>(n));
        }
        return true;
    };
    ASSERT_TRUE(type("ATE0\nAT+CSQ\n"));
    EXPECT_TRUE(wait_shown("+CSQ: 20,99")) << shown;
    ASSERT_TRUE(type("exit\n"));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(to_child[1]);
    close(from_child[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(shown.find("Communicating with LTE1"), std::string::npos) << shown;
    EXPECT_GE(sim.wait_for_command("^AT\\+CSQ$", 3000), 0);
}

TEST_P(communicate_test, UnusableModemReportsFailure)
{
    copy_text(current_device().device, sizeof current_device().device,
              GetParam() ? "@127.0.0.1:1" : (sim.dir() + "/no-such-tty").c_str());
    EXPECT_EQ(communicate_mode(), 0);
}

INSTANTIATE_TEST_SUITE_P(transports, communicate_test, ::testing::Values(false, true), transport_name);

}   // namespace

namespace {

using voice_call_test = modem_link_test;

TEST_P(voice_call_test, CallIsListedUntilHungUpByEitherSide)
{
    exchange("ATE0\r");
    EXPECT_EQ(exchange("ATD+358401234567;\r", "(OK)|(NO CARRIER)|(BUSY)|(ERROR)", "atd"), "OK\r\n");
    EXPECT_EQ(exchange("AT+CLCC\r", "(OK)|(ERROR)", "clcc"),
              "+CLCC: 1,0,0,0,0,\"358401234567\",145\r\n\r\nOK\r\n");
    EXPECT_EQ(exchange("AT+CPAS\r", "(OK)|(ERROR)", "cpas"), "+CPAS: 4\r\n\r\nOK\r\n");
    EXPECT_EQ(exchange("AT+CHUP\r", "(OK)|(ERROR)", "ath"), "OK\r\n");
    EXPECT_EQ(exchange("AT+CLCC\r", "(OK)|(ERROR)", "clcc"), "OK\r\n");

    EXPECT_EQ(exchange("ATD0401234567;\r", "(OK)|(NO CARRIER)|(ERROR)", "atd"), "OK\r\n");
    ASSERT_TRUE(sim.ok("hangup"));
    current_device().detect_unexpected_input = 0;
    ASSERT_TRUE(modem_output_waiting());
    EXPECT_EQ(exchange("AT+CPAS\r", "(NO CARRIER)|(OK)|(ERROR)", "cpas").find("NO CARRIER"), 0u);

    current_device().detect_unexpected_input = 1;   // the call is over: the late CPAS answer is dropped
    ASSERT_TRUE(modem_output_waiting());
    ASSERT_TRUE(sim.set("dial_result", "BUSY"));
    EXPECT_EQ(exchange("ATD0401234567;\r", "(OK)|(NO CARRIER)|(BUSY)|(ERROR)", "atd"), "BUSY\r\n");
}

INSTANTIATE_TEST_SUITE_P(transports, voice_call_test, ::testing::Values(false, true), transport_name);

}   // namespace
