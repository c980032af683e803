// Unsolicited lines inside answers: which lines leave the answer before it is
// parsed, for the commands whose answers the engine reads.
#include <gtest/gtest.h>

#include <string>

#include "modem/unsolicited.h"

TEST(UnsolicitedLines, LeaveTheAnswerOfEveryCommandBeforeItIsParsed)
{
    struct {
        const char *command;
        const char *answer;
        const char *kept;
        const char *taken;
    } rows[] = {
        // A status-report indication between the header and the PDU line.
        {"AT+CMGR=3\r", "+CMGR: 0,,24\r\n+CDSI: \"SM\",9\r\n0791A1B2\r\n\r\nOK\r\n",
         "+CMGR: 0,,24\r\n0791A1B2\r\n\r\nOK\r\n", "+CDSI: \"SM\",9\n"},
        // Inside the identity answer: the IMEI line stays, the indication goes.
        {"AT+CGSN\r", "\r\n+CMTI: \"SM\",9\r\n356938035643809\r\n\r\nOK\r\n",
         "\r\n356938035643809\r\n\r\nOK\r\n", "+CMTI: \"SM\",9\n"},
        // Registration, ring and caller identification in any other answer.
        {"AT+CSQ\r", "\r\n+CREG: 1\r\n+CSQ: 20,99\r\nRING\r\n+CLIP: \"123\",129\r\n\r\nOK\r\n",
         "\r\n+CSQ: 20,99\r\nOK\r\n", "+CREG: 1\nRING\n+CLIP: \"123\",129\n"},
        // The command's own answer, in each command of a line, and error codes stay.
        {"AT+CREG?\r", "\r\n+CREG: 0,1\r\n\r\nOK\r\n", "\r\n+CREG: 0,1\r\n\r\nOK\r\n", ""},
        {"AT+COPS=3,0;+COPS?\r", "\r\n+COPS: 0,0,\"Net\",7\r\n\r\nOK\r\n",
         "\r\n+COPS: 0,0,\"Net\",7\r\n\r\nOK\r\n", ""},
        {"AT+CMGD=1\r", "\r\n+CMS ERROR: 321\r\n", "\r\n+CMS ERROR: 321\r\n", ""},
        // A maker's prefix for the same answer.
        {"AT+CCID\r", "\r\n+QCCID: 8935\r\n\r\nOK\r\n", "\r\n+QCCID: 8935\r\n\r\nOK\r\n", ""},
        // The answer to a PDU is +CMGS; a routed message goes with its PDU line.
        {"0011000C91\x1a", "\r\n+CMT: ,24\r\n0791A1B2\r\n+CMGS: 7\r\n\r\nOK\r\n",
         "\r\n+CMGS: 7\r\n\r\nOK\r\n", "+CMT: ,24 0791A1B2\n"},
        // A plus inside a quoted argument names no command.
        {"AT+CUSD=1,\"*100+1#\"\r", "\r\n+1: x\r\nOK\r\n", "\r\nOK\r\n", "+1: x\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.command);
        char answer[512];
        snprintf(answer, sizeof answer, "%s", r.answer);
        std::string taken;
        take_unsolicited_lines(answer, r.command, &taken);
        EXPECT_EQ(std::string(answer), r.kept);
        EXPECT_EQ(taken, r.taken);
    }
}
