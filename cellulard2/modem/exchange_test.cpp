/*
 * Drives the modem link code against a simulated modem and checks what callers, the log and the
 * modem itself get to see. A test usually prepares the simulator with sim.fault() or a control
 * line through sim.ok(), sends a command through exchange(), put_command() or modem_exchange(),
 * and then compares the answer with log_text() or the commands the simulator received. The link's
 * state is global: modem_handle, terminate, saved_routed_messages and the current_device()
 * settings, so tests set or reset these before the exchange that depends on them. Both suites are
 * aliases of one fixture, which lets each be instantiated with its own choice of transports.
 */
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>

#include "modem/modem_test_fixture.h"
#include "support/seccomp.h"

namespace {

const char *const ROUTED_PDU = "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07";

using exchange_test = modem_link_test;

TEST_P(exchange_test, AnswerEndsAtExpectedPatternWithoutLeadingLineBreaks)
{
    ASSERT_TRUE(ensure_modem_open());
    // Turns the modem's echo off. With echo on, the command itself would stand in front of the
    // answer and the exact comparison below would fail.
    exchange("ATE0\r");
    char answer[256];
    // The length returned covers the text as stored, after the leading line breaks are gone:
    // "\r\n+CSQ: 20,99..." is kept from the plus sign on, 19 characters here.
    int len = put_command("AT+CSQ\r", answer, sizeof answer, "default", "(OK)|(ERROR)");
    EXPECT_EQ(len, static_cast<int>(strlen(answer)));
    EXPECT_STREQ(answer, "+CSQ: 20,99\r\n\r\nOK\r\n");
    EXPECT_GT(last_command_time, 0);
}

// No ATE0 is sent here, so the answer has to begin with the command as the modem echoed it. The
// idle exchanges afterwards check that silence on the line is neither logged as a lost connection
// nor leaves input behind.
TEST_P(exchange_test, EchoedCommandStaysInTheAnswer)
{
    std::string answer = exchange("AT+CGSN\r");
    EXPECT_EQ(answer.rfind("AT+CGSN\r", 0), 0u) << answer;
    EXPECT_NE(answer.find("356938035643809"), std::string::npos);
    // An idle line between exchanges is no hang-up.
    exchange("AT\r");
    exchange("AT\r");
    EXPECT_EQ(log_text().find("Lost the connection"), std::string::npos);
    EXPECT_EQ(log_text().find("Unexpected input"), std::string::npos);
}

// The explanation is appended after the answer's own line end, which is why the expected strings
// have "\r\n" in the middle. A plain ERROR carries no code and stays as it is.
TEST_P(exchange_test, ErrorAnswerGetsTheCodeExplained)
{
    struct row {
        const char *fault;
        const char *expected;
    } rows[] = {
        {"cms:321", "+CMS ERROR: 321\r\n (invalid memory index)"},
        {"cme:10", "+CME ERROR: 10\r\n (SIM not inserted)"},
        {"cms:999", "+CMS ERROR: 999\r\n"},   // unknown code: nothing appended
        {"error", "ERROR\r\n"},
    };
    exchange("ATE0\r");
    for (const row &r : rows) {
        ASSERT_TRUE(sim.fault(r.fault));
        EXPECT_EQ(exchange("AT+CMGR=1\r"), r.expected) << r.fault;
    }
}

TEST_P(exchange_test, NoAnswerBufferReturnsRightAfterWriting)
{
    double start = wall_seconds();
    // Without a buffer there is nothing to wait for, so the result is 1 for "written" and the
    // expected pattern plays no part. With a buffer, the results in these tests are the answer's
    // length, -2 when no expected answer came, and 0 when the command could not be sent.
    EXPECT_EQ(put_command("AT\r", nullptr, 0, "default", "(OK)"), 1);
    EXPECT_LT(wall_seconds() - start, 0.5);
    // The call returns without waiting for the modem, so the command may still be on its way; the
    // simulator has to be polled for it.
    EXPECT_GE(sim.wait_for_command("^AT$", 3000), 0);
}

TEST_P(exchange_test, SilentModemTimesOutWithoutSpinning)
{
    ASSERT_TRUE(ensure_modem_open());
    ASSERT_TRUE(sim.fault("silence"));
    char answer[256];
    // Wall time and CPU time are taken together: the first shows that the wait lasted its full 2
    // seconds, the second that the process slept meanwhile instead of looping over reads.
    double wall = wall_seconds(), cpu = cpu_seconds();
    EXPECT_EQ(put_command("AT+CSQ\r", answer, sizeof answer, "askpin", "(OK)|(ERROR)"), -2);
    double waited = wall_seconds() - wall;
    EXPECT_GE(waited, 1.9);   // askpin: 2 x read_timeout
    EXPECT_LT(waited, 3.5);
    EXPECT_LT(cpu_seconds() - cpu, 0.2) << "the wait must sleep in poll(2)";
    EXPECT_STREQ(answer, "");
    EXPECT_NE(log_text().find("no expected answer within 2 sec."), std::string::npos);
    // The modem speaks again: the link still works.
    EXPECT_NE(exchange("AT\r").find("OK"), std::string::npos);
}

// Only sets the flag that the waiting code looks at, which keeps the handler async-signal-safe.
void set_terminate(int)
{
    terminate = 1;
}

// The wait runs in a forked child, so the signal and the terminate flag it sets stay out of the
// test process. The child reports through its exit status, because a failed assertion recorded in
// its copy of the test state would never reach the parent.
TEST_P(exchange_test, TerminationSignalEndsALongWaitAtOnce)
{
    ASSERT_TRUE(ensure_modem_open());
    ASSERT_TRUE(sim.fault("silence times=0"));
    current_device().read_timeout = 5;   // "cmgl": a 60 s wait
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The empty initialiser leaves sa_flags at 0. The handler must be in place before the
        // command goes out, since the parent sends SIGTERM as soon as it sees that command, and
        // the default action would kill the child.
        struct sigaction action {};
        action.sa_handler = set_terminate;
        sigaction(SIGTERM, &action, nullptr);
        char answer[256];
        int result = put_command("AT+CMGL=4\r", answer, sizeof answer, "cmgl", "(OK)|(ERROR)");
        // _exit() skips the atexit handlers and stdio flushing inherited from the parent, so the
        // child cannot clean up or print on the parent's behalf.
        _exit(result == -2 ? 0 : 1);
    }
    // Seeing the command at the simulator proves that the child has written it, so the signal
    // arrives during or just before the long wait and not during start-up.
    ASSERT_GE(sim.wait_for_command("^AT\\+CMGL=4$", 5000), 0);
    double start = wall_seconds();
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_LT(wall_seconds() - start, 1.0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "put_command must give -2";
}

TEST_P(exchange_test, GarbageIsNoAnswerAndDoesNotBreakTheLink)
{
    ASSERT_TRUE(sim.fault("garbage"));
    char answer[256];
    // Garbage never matches the expected pattern, so the result is the same -2 as for silence. The
    // next exchange must then get a proper answer over the same link.
    EXPECT_EQ(put_command("AT+CSQ\r", answer, sizeof answer, "default", "(OK)|(ERROR)"), -2);
    EXPECT_NE(exchange("AT+CSQ\r").find("+CSQ: 20,99"), std::string::npos);
}

TEST_P(exchange_test, DroppedLineIsReportedAndReopenedForTheNextCommand)
{
    ASSERT_TRUE(ensure_modem_open());
    ASSERT_TRUE(sim.fault("drop"));
    char answer[256];
    double wall = wall_seconds(), cpu = cpu_seconds();
    EXPECT_EQ(put_command("AT+CSQ\r", answer, sizeof answer, "cmgl", "(OK)|(ERROR)"), -2);
    // A hang-up ends the wait at once instead of running into the 12 s time-out.
    EXPECT_LT(wall_seconds() - wall, 2.0);
    EXPECT_LT(cpu_seconds() - cpu, 0.2);
    // A negative handle marks the port as closed. The next exchange depends on this to open it
    // again by itself.
    EXPECT_LT(modem_handle, 0);
    EXPECT_NE(log_text().find("Lost the connection to the modem"), std::string::npos);
    EXPECT_NE(exchange("AT+CSQ\r").find("+CSQ: 20,99"), std::string::npos);
    EXPECT_GE(modem_handle, 0);

    // A hang-up between exchanges is noticed before the next command goes out.
    ASSERT_TRUE(sim.ok("drop"));
    // This drop happens while no command is pending. The log must show the end of input and no
    // write error, which proves that the line was checked before writing rather than the loss
    // being found by a failed write.
    EXPECT_NE(exchange("AT+CSQ\r").find("+CSQ: 20,99"), std::string::npos);
    EXPECT_NE(log_text().find("(end of input)"), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find("Cannot write to the modem"), std::string::npos) << log_text();
}

// The outcome is decided once, from the answer's final result line.
TEST_P(exchange_test, OutcomesOfTypicalAnswers)
{
    exchange("ATE0\r");
    // Each row pairs an answer with the outcome expected for it. ANSWER_SEEN means that the
    // pattern matched but no final result line came: "COOK" satisfies (OK), yet only the row with
    // a separate OK line gives ANSWER_OK. The error_code is the number from a CMS or CME line, and
    // -1 when there is none.
    struct row {
        const char *fault;   // of the simulated modem; empty: its own answer
        const char *command;
        const char *expect;
        answer_outcome outcome;
        int error_code;
        const char *text;   // found in the answer
    } rows[] = {
        {"", "AT\r", "(OK)|(ERROR)", ANSWER_OK, -1, "OK"},
        {"error", "AT+CSQ\r", "(OK)|(ERROR)", ANSWER_ERROR, -1, "ERROR"},
        {"cms:500", "AT+CMGS=20\r", "(>)|(ERROR)", ANSWER_ERROR, 500, "+CMS ERROR: 500"},
        {"cme:10", "AT+CPIN?\r", "(\\+CPIN:.*OK)|(ERROR)", ANSWER_ERROR, 10, "+CME ERROR: 10"},
        {"text:\\r\\n>\\x20", "AT+CMGS=20\r", "(>)|(ERROR)", ANSWER_PROMPT, -1, ">"},
        {"silence", "AT\r", "(OK)|(ERROR)", ANSWER_TIMEOUT, -1, ""},
        // "OK" inside a phonebook name or a USSD text is no result code.
        {"text:\\r\\n+CPBR:\\x201,\"123\",129,\"COOK\"\\r\\n", "AT+CPBR=1\r", "(OK)|(ERROR)", ANSWER_SEEN, -1,
         "COOK"},
        {"text:\\r\\n+CUSD:\\x200,\"OK\\x20ERROR\",15\\r\\n", "AT+CUSD=1,\"*100#\"\r",
         "(\\+CUSD:.*\",)|(ERROR)", ANSWER_SEEN, -1, "+CUSD: 0"},
        {"text:\\r\\n+CPBR:\\x201,\"123\",129,\"COOK\"\\r\\n\\r\\nOK\\r\\n", "AT+CPBR=1\r", "(OK)|(ERROR)",
         ANSWER_OK, -1, "COOK"},
    };
    for (const row &r : rows) {
        if (r.fault[0]) {
            ASSERT_TRUE(sim.fault(r.fault)) << r.fault;
        }
        char answer[256];
        modem_answer got = modem_exchange(r.command, answer, sizeof answer, TIMEOUT_DEFAULT, r.expect);
        EXPECT_EQ(got.outcome, r.outcome) << r.fault << ": " << answer;
        EXPECT_EQ(got.error_code, r.error_code) << r.fault;
        EXPECT_EQ(got.length, static_cast<int>(strlen(answer))) << r.fault;
        EXPECT_NE(std::string(answer).find(r.text), std::string::npos) << r.fault << ": " << answer;
        // A fault left armed would spoil the answer of the next row.
        ASSERT_TRUE(sim.clear_faults());
    }
    char answer[64];
    EXPECT_EQ(modem_exchange("AT\r", nullptr, 0, TIMEOUT_DEFAULT, nullptr).outcome, ANSWER_SENT);
    terminate = 1;   // a stop before the answer came
    // The delay keeps the answer away long enough for the terminate flag to be what ends the wait.
    ASSERT_TRUE(sim.fault("slow:500"));
    EXPECT_EQ(modem_exchange("AT\r", answer, sizeof answer, TIMEOUT_DEFAULT, "(OK)|(ERROR)").outcome,
              ANSWER_TERMINATING);
    // The flag is global and would also cut short the waits of later exchanges.
    terminate = 0;
    EXPECT_NE(log_text().find("(interrupted after "), std::string::npos) << log_text();
    // The changed device name counts only when the port is opened, so the open handle has to go
    // first. An opening that fails is reported with the same outcome as a failed write.
    close_modem(1);
    copy_text(current_device().device, sizeof current_device().device, (sim.dir() + "/gone").c_str());
    EXPECT_EQ(modem_exchange("AT\r", answer, sizeof answer, TIMEOUT_DEFAULT, "(OK)").outcome,
              ANSWER_WRITE_FAILED);
}

TEST_P(exchange_test, UnwritableLineIsLoggedAndAlarmed)
{
    std::string alarms = catch_alarms();
    ASSERT_TRUE(ensure_modem_open());
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // dup2() puts the read end of a pipe under the same descriptor number, so the link still looks
    // open while write() on it fails with EBADF.
    ASSERT_GE(dup2(ends[0], modem_handle), 0);   // a line that takes no output
    char answer[64];
    EXPECT_EQ(put_command("AT\r", answer, sizeof answer, "default", "(OK)"), 0);
    close(ends[0]);
    close(ends[1]);
    EXPECT_NE(log_text().find("Cannot write to the modem"), std::string::npos) << log_text();
    EXPECT_NE(read_text_file(alarms).find("Cannot write to the modem"), std::string::npos);
}

TEST_P(exchange_test, LateAnswerIsNotTakenForTheNextCommand)
{
    exchange("ATE0\r");
    // The answer comes after 1.3 seconds, past the 1 second time-out, so the command gives up
    // first. The match limits the delay to AT+CGSN and leaves AT+CIMI answered normally.
    ASSERT_TRUE(sim.fault("slow:1300 match=CGSN"));
    char answer[256];
    EXPECT_EQ(put_command("AT+CGSN\r", answer, sizeof answer, "default", "(OK)|(ERROR)"), -2);
    // Waits until the late answer has really arrived; otherwise the next exchange could start
    // before there is anything to discard. It is then logged on one line, its line breaks shown as
    // a blank, and AT+CIMI gets its own answer only.
    ASSERT_TRUE(modem_output_waiting());
    std::string imsi = exchange("AT+CIMI\r");
    EXPECT_EQ(imsi, "244911234567890\r\n\r\nOK\r\n");
    EXPECT_NE(log_text().find("Unexpected input: 356938035643809 OK"), std::string::npos);
}

TEST_P(exchange_test, WithoutDetectionEarlierOutputBelongsToTheNextAnswer)
{
    // A voice call switches detection off: the far end hanging up must reach the call's next poll.
    exchange("ATE0\r");
    current_device().detect_unexpected_input = 0;
    ASSERT_TRUE(sim.ok("unsolicited NO CARRIER"));
    ASSERT_TRUE(modem_output_waiting());
    // The pattern accepts NO CARRIER as an end of the answer, so the text that was already waiting
    // can complete this exchange.
    std::string answer = exchange("AT+CLCC\r", "(OK)|(NO CARRIER)|(ERROR)", "clcc");
    EXPECT_EQ(answer.find("NO CARRIER"), 0u) << answer;
    EXPECT_EQ(log_text().find("Unexpected input"), std::string::npos);
}

TEST_P(exchange_test, SlowTrickleCountsFromTheLastCharacter)
{
    exchange("ATE0\r");
    // 30 characters 60 ms apart: 1.8 s in all, longer than the 1 s time-out, but never silent that long.
    ASSERT_TRUE(sim.fault("trickle:60 match=CSQ"));
    EXPECT_EQ(exchange("AT+CSQ\r"), "+CSQ: 20,99\r\n\r\nOK\r\n");
}

TEST_P(exchange_test, AnswerMatchedBeforeItsResultCodeIsReadToTheEnd)
{
    exchange("ATE0\r");
    // The SIM check's pattern matches at READY; the OK comes in later pieces.
    ASSERT_TRUE(sim.fault("trickle:40 match=CPIN"));
    std::string answer = exchange("AT+CPIN?\r", "(OK)|(READY)|( PIN)|( PUK)|(ERROR)", "askpin");
    EXPECT_NE(answer.find("+CPIN: READY"), std::string::npos) << answer;
    EXPECT_NE(answer.find("OK"), std::string::npos) << answer;
}

TEST_P(exchange_test, UssdAnswerAfterOkIsReadToItsLineEnd)
{
    exchange("ATE0\r");
    // The pattern is satisfied at the comma after the closing quote, before "15\r\n" has been
    // read. The exact comparison makes sure that this tail belongs to the answer, and the AT that
    // follows that none of it was left on the line.
    std::string answer = exchange("AT+CUSD=1,\"*100#\",15\r", "(\\+CUSD:.*\",)|(ERROR)", "cusd");
    EXPECT_EQ(answer, "OK\r\n\r\n+CUSD: 0,\"Balance 5.00 EUR\",15\r\n");
    exchange("AT\r");
    EXPECT_EQ(log_text().find("Unexpected input"), std::string::npos);
}

TEST_P(exchange_test, CpmsAnswerWithEightCommasIsComplete)
{
    // The configured text has no OK of its own, although the pattern asks for one. Three storages
    // with three values each make nine values and eight commas, which is the sign of a complete
    // answer; the time limit checks that it is not waited out.
    ASSERT_TRUE(sim.ok("answer AT+CPMS? \\r\\n+CPMS: \"SM\",2,30,\"SM\",2,30,\"SM\",2,30\\r\\n"));
    exchange("ATE0\r");
    double start = wall_seconds();
    std::string answer = exchange("AT+CPMS?\r", "(\\+CPMS:.*OK)|(ERROR)", "cpms");
    EXPECT_LT(wall_seconds() - start, 0.8);
    EXPECT_NE(answer.find("+CPMS: \"SM\",2,30"), std::string::npos);
}

// Saving needs both incoming set (1 or 2) and detect_message_routing on. The two injected messages
// must then be stored in order of arrival, without their +CMT and +CDS header lines and with a
// newline after each PDU.
TEST_P(exchange_test, RoutedOutputInsideAnAnswerIsSavedOnlyWhenReceiving)
{
    struct row {
        int incoming, detect;
        bool saved;
    } rows[] = {{1, 1, true}, {2, 1, true}, {0, 1, false}, {1, 0, false}};
    exchange("ATE0\r");
    for (const row &r : rows) {
        current_device().incoming = r.incoming;
        current_device().detect_message_routing = r.detect;
        // The saved text is heap memory that grows with each routed message. It is freed and the
        // pointer set to null, so that a row sees its own messages only and nothing keeps pointing
        // at freed memory.
        free(saved_routed_messages);
        saved_routed_messages = nullptr;
        ASSERT_TRUE(sim.ok(std::string("inject +CMT: ,38\\r\\n") + ROUTED_PDU));
        ASSERT_TRUE(sim.ok("inject +CDS: 25\\r\\n0006D60B911326880736F4111011719551401110117195714000"));
        std::string answer = exchange("AT+CSQ\r");
        if (r.saved) {
            ASSERT_NE(saved_routed_messages, nullptr);
            EXPECT_EQ(std::string(saved_routed_messages),
                      std::string(ROUTED_PDU) + "\n0006D60B911326880736F4111011719551401110117195714000\n");
            EXPECT_EQ(answer.find("+CMT:"), std::string::npos) << answer;
            EXPECT_EQ(answer.find("+CDS:"), std::string::npos) << answer;
            EXPECT_NE(answer.find("+CSQ: 20,99"), std::string::npos);
            EXPECT_NE(answer.find("OK"), std::string::npos);
        } else {
            // Not taken as routed, and still no part of the answer: dropped as unsolicited.
            EXPECT_EQ(saved_routed_messages, nullptr);
            EXPECT_EQ(answer.find("+CMT:"), std::string::npos) << answer;
            EXPECT_EQ(answer.find(ROUTED_PDU), std::string::npos) << answer;
            EXPECT_NE(answer.find("+CSQ: 20,99"), std::string::npos) << answer;
        }
    }
}

TEST_P(exchange_test, RoutedMessageBetweenExchangesIsSavedBeforeTheNextCommand)
{
    current_device().incoming = 1;
    exchange("ATE0\r");
    ASSERT_TRUE(sim.ok(std::string("cmt ") + ROUTED_PDU));
    // Makes sure the message is on the line before the command starts, so that it is handled as
    // earlier input and not as part of the answer.
    ASSERT_TRUE(modem_output_waiting());
    EXPECT_EQ(exchange("AT\r"), "OK\r\n");
    ASSERT_NE(saved_routed_messages, nullptr);
    EXPECT_EQ(std::string(saved_routed_messages), std::string(ROUTED_PDU) + "\n");
}

TEST_P(exchange_test, RoutedMessageCutByAFullAnswerIsCompletedByTheNextRead)
{
    current_device().incoming = 1;
    exchange("ATE0\r");
    // "\r\n+CSQ: 20,99\r\n" then the routed header from offset 17 and its PDU from 28.
    for (int cut_at : {24, 38, 98}) {
        SCOPED_TRACE(cut_at);
        free(saved_routed_messages);
        saved_routed_messages = nullptr;
        ASSERT_TRUE(sim.ok(std::string("inject +CMT: ,24\\r\\n") + ROUTED_PDU));
        // One byte more than the cut for the terminating null. The buffer is full before the OK is
        // reached, hence the -2; the plain AT that follows has to pick up the rest and join it to
        // the part already read.
        std::vector<char> answer(cut_at + 1);
        EXPECT_EQ(put_command("AT+CSQ\r", answer.data(), (int)answer.size(), "default", "(OK)|(ERROR)"), -2);
        exchange("AT\r");
        ASSERT_NE(saved_routed_messages, nullptr);
        EXPECT_EQ(std::string(saved_routed_messages), std::string(ROUTED_PDU) + "\n");
    }
}

TEST_P(exchange_test, SecretsAreMaskedInTheLog)
{
    exchange("AT+CPIN=\"8642\"\r");
    exchange("AT+CLCK=\"SC\",0,\"8642\"\r");
    std::string log = log_text();
    EXPECT_EQ(log.find("8642"), std::string::npos) << log;
    EXPECT_NE(log.find("-> AT+CPIN=\"****\""), std::string::npos);
    // The mask replaces the parameters from the first quote on, so "SC" does not show in the log
    // either.
    EXPECT_NE(log.find("-> AT+CLCK=\"****\""), std::string::npos);
    // The modem itself got the real PIN.
    EXPECT_EQ(count_commands("AT+CPIN=\"8642\""), 1);
}

TEST_P(exchange_test, UnopenablePortFailsTheCommandWithAnEmptyAnswer)
{
    close_modem(1);
    // The parameter selects the transport: true takes a network address marked by "@", false a
    // device path. Neither can be opened.
    copy_text(current_device().device, sizeof current_device().device,
              GetParam() ? "@127.0.0.1:1" : (sim.dir() + "/no-such-tty").c_str());
    // Filled beforehand to show that a failed command empties the buffer, so a caller never reads
    // an older answer as the new one.
    char answer[64] = "stale";
    EXPECT_EQ(put_command("AT\r", answer, sizeof answer, "default", "(OK)"), 0);
    EXPECT_STREQ(answer, "");
    EXPECT_NE(log_text().find("Cannot open the modem port"), std::string::npos);
}

TEST_P(exchange_test, OpeningIsTriedAsConfiguredWithOneAlarm)
{
    std::string alarms = catch_alarms();
    close_modem(1);
    device_settings_record &dev = current_device();
    copy_text(dev.device, sizeof dev.device, GetParam() ? "@127.0.0.1:1" : (sim.dir() + "/gone").c_str());
    dev.device_open_retries = 3;
    // Three tries with the alarm due at the second: the third failure must not raise another, so
    // the alarm file holds one line, the one for try 2.
    dev.device_open_alarm_after = 2;
    EXPECT_FALSE(ensure_modem_open());
    std::string log = log_text();
    for (const char *attempt : {"(try 1 of 3)", "(try 2 of 3)", "(try 3 of 3)"})
        EXPECT_NE(log.find(attempt), std::string::npos) << attempt;
    std::ifstream in(alarms);
    std::string line, all;
    int lines = 0;
    while (std::getline(in, line)) {
        lines++;
        all += line;
    }
    EXPECT_EQ(lines, 1) << all;
    EXPECT_NE(all.find("(try 2 of 3)"), std::string::npos) << all;
}

TEST_P(exchange_test, CallerIdentificationHangsUpAndReportsTheCaller)
{
    current_device().phonecalls = 2;
    exchange("ATE0\r");
    ASSERT_TRUE(sim.ok("call +358401234567"));
    ASSERT_TRUE(modem_output_waiting());
    // Any exchange will do: the waiting call is noticed in the input ahead of the command. The
    // hang-up goes out as AT+CHUP, and the log gives the number without its plus sign.
    exchange("AT\r");
    EXPECT_GE(sim.wait_for_command("^AT\\+CHUP$", 3000), 0);
    EXPECT_NE(log_text().find("Got phonecall from 358401234567"), std::string::npos);
}

// The hang-up of a call is an exchange of its own: it must not hide what the
// answer it came with lost.
TEST_P(exchange_test, AHangUpInsideAnExchangeKeepsTheAnswersDroppedBytes)
{
    current_device().phonecalls = 2;
    exchange("ATE0\r");
    // Blanks as \x20: the fault's text is one word of the control line.
    ASSERT_TRUE(sim.fault("text:\\r\\n+CLIP:\\x20\"+358401234567\",145\\r\\n" + std::string(9000, 'A') +
                          "\\r\\n\\r\\nOK\\r\\n match=^AT\\+CMGR=1$"));
    char answer[1024];
    modem_exchange("AT+CMGR=1\r", answer, sizeof answer, TIMEOUT_CMGR, "(\\+CMGR:.*OK)|(ERROR)|(OK)");
    EXPECT_GE(sim.wait_for_command("^AT\\+CHUP$", 3000), 0);
    // Of the 9000 filler characters at most 1023 fit into the buffer, so nearly 8000 are dropped.
    // If the nested hang-up exchange reset the counter, this would be far lower.
    EXPECT_GT(answer_discarded_bytes(), 7000) << log_text();
}

TEST_P(exchange_test, ReadUntilTimeoutCollectsUntilQuiet)
{
    ASSERT_TRUE(ensure_modem_open());
    ASSERT_TRUE(sim.ok("unsolicited RING"));
    char buffer[256] = "before:";
    double start = wall_seconds();
    // New input is appended to what the buffer already holds, and the result is the total length,
    // 7 characters of "before:" plus 8 of "\r\nRING\r\n". Leading line breaks are kept here,
    // unlike in a command's answer.
    int len = read_until_timeout(buffer, sizeof buffer, 3);
    EXPECT_EQ(len, static_cast<int>(strlen(buffer)));
    EXPECT_EQ(std::string(buffer), "before:\r\nRING\r\n");
    EXPECT_LT(wall_seconds() - start, 2.0);
}

INSTANTIATE_TEST_SUITE_P(transports, exchange_test, ::testing::Values(false, true), transport_name);

}   // namespace

namespace {

using serial_line_test = modem_link_test;

TEST_P(serial_line_test, LineIsRaw8N1AtTheConfiguredSpeedAndFlowControl)
{
    struct row {
        int baudrate, rtscts;
        speed_t speed;
    } rows[] = {{115200, 1, B115200}, {9600, 0, B9600}, {921600, 1, B921600}};
    for (const row &r : rows) {
        // Line settings are applied while opening, so a port left open would keep those of the
        // previous row.
        close_modem(1);
        current_device().baudrate = r.baudrate;
        current_device().rtscts = r.rtscts;
        ASSERT_TRUE(ensure_modem_open());
        termios tio;
        ASSERT_EQ(tcgetattr(modem_handle, &tio), 0);
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_FALSE(tio.c_cflag & (PARENB | CSTOPB));
        EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, r.rtscts != 0) << r.baudrate;
        // Canonical mode would hold input back until a line end, and the ">" prompt of AT+CMGS has
        // none. Echo would send the modem's own output back to it.
        EXPECT_FALSE(tio.c_lflag & (ICANON | ECHO | ISIG));
        // ICRNL would turn each "\r" from the modem into "\n", and XON/XOFF would swallow control
        // bytes.
        EXPECT_FALSE(tio.c_iflag & (IXON | IXOFF | ICRNL));
        EXPECT_FALSE(tio.c_oflag & OPOST);
        EXPECT_EQ(cfgetospeed(&tio), r.speed);
        EXPECT_NE(exchange("AT\r").find("OK"), std::string::npos);
    }
}

TEST_P(serial_line_test, UnsupportedSpeedIsRefusedWithItsReason)
{
    close_modem(1);
    current_device().baudrate = 123456;
    EXPECT_FALSE(ensure_modem_open());
    EXPECT_NE(log_text().find("unsupported baudrate 123456"), std::string::npos);
}

// A tty is written with write() alone: send() on it is a wasted failing call per write.
TEST_P(serial_line_test, WritesWithoutTryingSend)
{
    ASSERT_TRUE(ensure_modem_open());
    // A seccomp filter cannot be removed once installed, so it goes into a child that ends right
    // after the exchange. The child works on the handle it inherited already open.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // send() reaches the kernel as sendto, which now fails with EIO. Exit status 99 keeps a
        // filter that could not be installed apart from a failed exchange, which gives 1.
        if (!refuse_syscall(__NR_sendto, EIO))
            _exit(99);
        _exit(exchange("AT+CSQ\r").find("+CSQ: 20,99") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 99) << "cannot install the seccomp filter";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs with false only: these tests read termios settings and count on tty writes, which a network
// connection does not have.
INSTANTIATE_TEST_SUITE_P(pty, serial_line_test, ::testing::Values(false), transport_name);

}   // namespace
