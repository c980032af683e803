// Parsers of the status poll against answers as modems give them, and the
// poll's command sequence against a scripted modem.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "status/status_poll.h"

namespace {

struct int_case {
    const char *answer;
    int expected;
};

TEST(StatusParse, SignalStrengthInDbm)
{
    const int_case cases[] = {
        {"AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n", -73},
        {"+CSQ: 0,0\r\nOK", -113},
        {"+CSQ: 31,0\r\nOK", -51},
        {"+CSQ: 99,99\r\nOK", status_unknown},
        {"+CSQ: 32,99\r\nOK", status_unknown},
        {"+CSQ: 100,99\r\nOK", -116},
        {"+CSQ: 191,99\r\nOK", -25},
        {"+CSQ: ,\r\nOK", status_unknown},
        {"ERROR", status_unknown},
        {"", status_unknown},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_rssi(c.answer), c.expected) << c.answer;
}

TEST(StatusParse, RegistrationTakesTheSolicitedLine)
{
    const int_case cases[] = {
        {"+CREG: 0,1\r\nOK", 1},
        {"+CREG: 2,5,\"1A2B\",\"01C2D3E4\",7\r\nOK", 5},
        {"+CREG: 0,3\r\nOK", 3},
        // Unsolicited lines around the answer: stat alone, or stat with a quoted area code.
        {"\r\n+CREG: 2\r\n+CREG: 0,2\r\nOK", 2},
        {"+CREG: 1,\"1A2B\",\"01C2D3E4\",7\r\n+CREG: 2,1,\"1A2B\",\"01C2D3E4\",7\r\nOK", 1},
        {"+CREG: 1,\"1A2B\",\"01C2D3E4\",7\r\nOK", status_unknown},
        {"+CREG: 5\r\nOK", status_unknown},
        {"+CME ERROR: 30\r\n", status_unknown},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_registration(c.answer, "+CREG:"), c.expected) << c.answer;
    EXPECT_EQ(parse_registration("+CEREG: 0,5\r\nOK", "+CEREG:"), 5);
    EXPECT_EQ(parse_registration("+CEREG: 0,5\r\nOK", "+CREG:"), status_unknown);
}

TEST(StatusParse, AttachState)
{
    const int_case cases[] = {
        {"+CGATT: 1\r\nOK", 1},
        {"+CGATT: 0\r\nOK", 0},
        {"+CGATT: 7\r\nOK", status_unknown},
        {"ERROR", status_unknown},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_attach(c.answer), c.expected) << c.answer;
}

TEST(StatusParse, TemperatureIsTheHottestFittedSensor)
{
    const int_case cases[] = {
        {"+QTEMP: 32,33,31\r\nOK", 33},
        {"+QTEMP:\"soc-thermal\",\"42\"\r\n+QTEMP:\"pa-thermal\",\"40\"\r\n+QTEMP:\"mdm-core-usr\",\"45\"\r\nOK",
         45},
        {"+QTEMP: -5,-7,-6\r\nOK", -5},
        {"+QTEMP: 255,30,-273\r\nOK", 30},
        {"+QTEMP: 0,0,0\r\nOK", 0},
        {"ERROR", status_unknown},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_temperature(c.answer), c.expected) << c.answer;
}

TEST(StatusParse, Imei)
{
    const struct {
        const char *answer;
        const char *expected;
    } cases[] = {
        {"AT+CGSN\r\r\n356938035643809\r\n\r\nOK\r\n", "356938035643809"},
        {"+CGSN: \"356938035643809\"\r\nOK", "356938035643809"},
        {"+CGSN: 3569380356438012\r\nOK", "3569380356438012"},
        {"12345\r\nOK", ""},
        {"+CME ERROR: 10\r\n", ""},
    };
    for (const auto &c : cases) {
        char imei[32] = "stale";
        parse_imei(c.answer, imei, sizeof imei);
        EXPECT_STREQ(imei, c.expected) << c.answer;
    }
}

TEST(StatusParse, SimStatus)
{
    const struct {
        const char *answer;
        const char *expected;
    } cases[] = {
        {"+CPIN: READY\r\nOK", "READY"},
        {"+CPIN: SIM PIN\r\nOK", "SIM PIN"},
        {"+CPIN: SIM PUK\r\nOK", "SIM PUK"},
        {"+CME ERROR: 10 (SIM not inserted)\r\n", "NOT INSERTED"},
        {"+CME ERROR: SIM not inserted\r\n", "NOT INSERTED"},
        {"+CME ERROR: 14\r\n", "SIM BUSY"},
        {"+CME ERROR: 100\r\n", "ERROR"},
        {"ERROR\r\n", "ERROR"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char status[32] = "stale";
        parse_sim_status(c.answer, status, sizeof status);
        EXPECT_STREQ(status, c.expected) << c.answer;
    }
}

TEST(StatusParse, OperatorNameAndTechnology)
{
    const struct {
        const char *answer;
        const char *name;
        int act;
    } cases[] = {
        {"+COPS: 0,0,\"Simnet\",7\r\nOK", "Simnet", 7},
        {"+COPS: 0,0,\"Tele, Mobile\",2\r\nOK", "Tele, Mobile", 2},
        {"+COPS: 0,2,\"24491\",7\r\nOK", "", 7},   // numeric format is not a name
        {"+COPS: 1,1,\"Simn\",0\r\nOK", "Simn", 0},
        {"+COPS: 0\r\nOK", "", -1},
        {"ERROR", "", -1},
    };
    for (const auto &c : cases) {
        char name[64] = "stale";
        int act = 99;
        parse_operator(c.answer, name, sizeof name, &act);
        EXPECT_STREQ(name, c.name) << c.answer;
        EXPECT_EQ(act, c.act) << c.answer;
    }
}

TEST(StatusParse, NetworkInfo)
{
    const struct {
        const char *answer;
        const char *net_type, *plmn, *band;
    } cases[] = {
        {"+QNWINFO: \"FDD LTE\",\"24491\",\"LTE BAND 3\",1300\r\nOK", "FDD LTE", "24491", "LTE BAND 3"},
        {"+QNWINFO: \"WCDMA\",\"310260\",\"WCDMA 1900\",9800\r\nOK", "WCDMA", "310260", "WCDMA 1900"},
        {"+QNWINFO: \"eMTC\",\"26201\",\"LTE BAND 20\",6300\r\nOK", "eMTC", "26201", "LTE BAND 20"},
        {"+QNWINFO: No Service\r\nOK", "", "", ""},
        {"ERROR", "", "", ""},
    };
    for (const auto &c : cases) {
        cellular_status_entry e;
        status_entry_clear(e);
        parse_network_info(c.answer, e);
        EXPECT_STREQ(e.net_type, c.net_type) << c.answer;
        EXPECT_STREQ(e.plmn_code, c.plmn) << c.answer;
        EXPECT_STREQ(e.band, c.band) << c.answer;
    }
}

// A scripted modem: answers by command, or a result code to return instead.
struct scripted_modem {
    std::map<std::string, std::string> answers;
    std::map<std::string, int> results;   // command -> put_command result (0 or -2)
    std::vector<std::string> commands;
};
scripted_modem *script;

int scripted_command(const char *command, char *answer, int size, const char *timeout_class,
                     const char *expect)
{
    std::string c = command;
    script->commands.push_back(c);
    EXPECT_EQ(c.back(), '\r');
    EXPECT_NE(timeout_class, nullptr);
    EXPECT_NE(expect, nullptr);
    c.pop_back();
    answer[0] = 0;
    auto r = script->results.find(c);
    if (r != script->results.end())
        return r->second;
    auto a = script->answers.find(c);
    std::string text = a != script->answers.end() ? a->second : "ERROR\r\n";
    snprintf(answer, static_cast<size_t>(size), "%s", text.c_str());
    return static_cast<int>(strlen(answer));
}

class StatusPoll : public ::testing::Test {
protected:
    scripted_modem modem;
    cellular_status_entry entry;
    void SetUp() override
    {
        script = &modem;
        status_entry_clear(entry);
        modem.answers = {
            {"AT+CGSN", "356938035643809\r\n\r\nOK\r\n"},
            {"AT+CPIN?", "+CPIN: READY\r\n\r\nOK\r\n"},
            {"AT+CSQ", "+CSQ: 20,99\r\n\r\nOK\r\n"},
            {"AT+CREG?", "+CREG: 0,5\r\n\r\nOK\r\n"},
            {"AT+CEREG?", "+CEREG: 0,5\r\n\r\nOK\r\n"},
            {"AT+COPS=3,0", "OK\r\n"},
            {"AT+COPS?", "+COPS: 0,0,\"Simnet\",7\r\n\r\nOK\r\n"},
            {"AT+CGATT?", "+CGATT: 1\r\n\r\nOK\r\n"},
            {"AT+QNWINFO", "+QNWINFO: \"FDD LTE\",\"24491\",\"LTE BAND 3\",1300\r\n\r\nOK\r\n"},
            {"AT+QTEMP", "+QTEMP: 32,33,31\r\n\r\nOK\r\n"},
        };
    }
};

TEST_F(StatusPoll, FillsEveryFieldFromTenCommands)
{
    EXPECT_EQ(poll_modem_status(entry, scripted_command), 10);
    EXPECT_EQ(modem.commands.size(), 10u);
    EXPECT_STREQ(entry.imei, "356938035643809");
    EXPECT_STREQ(entry.sim_status, "READY");
    EXPECT_EQ(entry.rssi, -73);
    EXPECT_EQ(entry.registration_code, 5);
    EXPECT_STREQ(entry.registration, "roaming");
    EXPECT_EQ(entry.roaming, 1);
    EXPECT_EQ(entry.data_connectivity, 1);
    EXPECT_STREQ(entry.plmn_description, "Simnet");
    EXPECT_STREQ(entry.plmn_code, "24491");
    EXPECT_STREQ(entry.net_type, "FDD LTE");
    EXPECT_STREQ(entry.band, "LTE BAND 3");
    EXPECT_EQ(entry.temperature, 33);
}

TEST_F(StatusPoll, EpsRegistrationCountsWhenCircuitDomainIsNot)
{
    // A Cat-M modem: no circuit-switched registration, registered for EPS.
    modem.answers["AT+CREG?"] = "+CREG: 0,0\r\nOK\r\n";
    modem.answers["AT+CEREG?"] = "+CEREG: 0,1\r\nOK\r\n";
    modem.answers["AT+QNWINFO"] = "ERROR\r\n";   // not every model has it
    poll_modem_status(entry, scripted_command);
    EXPECT_EQ(entry.registration_code, 1);
    EXPECT_STREQ(entry.registration, "home");
    EXPECT_EQ(entry.roaming, 0);
    EXPECT_STREQ(entry.net_type, "LTE");   // from the +COPS access technology
    EXPECT_STREQ(entry.band, "");
}

TEST_F(StatusPoll, UnregisteredModemKeepsTheCircuitState)
{
    modem.answers["AT+CREG?"] = "+CREG: 0,3\r\nOK\r\n";
    modem.answers["AT+CEREG?"] = "+CEREG: 0,0\r\nOK\r\n";
    modem.answers["AT+COPS?"] = "+COPS: 0\r\nOK\r\n";
    modem.answers["AT+QNWINFO"] = "+QNWINFO: No Service\r\nOK\r\n";
    poll_modem_status(entry, scripted_command);
    EXPECT_EQ(entry.registration_code, 3);
    EXPECT_STREQ(entry.registration, "denied");
    EXPECT_STREQ(entry.net_type, "");
    EXPECT_STREQ(entry.plmn_description, "");
}

TEST_F(StatusPoll, StopsAtTheFirstUnansweredCommand)
{
    const struct {
        const char *command;
        int result;
        size_t commands_sent;
    } cases[] = {
        {"AT+CSQ", -2, 3},   // time-out: the modem is not answering
        {"AT+CGSN", 0, 1},   // the port cannot be written
        {"AT+QTEMP", -2, 10},
    };
    for (const auto &c : cases) {
        scripted_modem fresh = modem;
        fresh.commands.clear();
        fresh.results[c.command] = c.result;
        script = &fresh;
        status_entry_clear(entry);
        EXPECT_EQ(poll_modem_status(entry, scripted_command), static_cast<int>(c.commands_sent) - 1)
            << c.command;
        EXPECT_EQ(fresh.commands.size(), c.commands_sent) << c.command;
        EXPECT_EQ(fresh.commands.back(), std::string(c.command) + "\r");
        EXPECT_EQ(entry.temperature, status_unknown) << c.command;
    }
}

}   // namespace
