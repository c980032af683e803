#include <sys/wait.h>

#include "modem/modem_test_fixture.h"

namespace {

using init_test = modem_link_test;

TEST_P(init_test, DialogueReadiesTheModemForSending)
{
    copy_text(current_device().smsc, sizeof current_device().smsc, "358405202999");
    EXPECT_EQ(initialize_modem_sending(""), 0);
    std::vector<std::string> expected = {"AT",       "ATE0",      "AT+CMEE=1",
                                         "AT+CPIN?", "AT+CIMI",   "AT+CGSN",
                                         "AT+CREG?", "AT+CMGF=0", "AT+CSCA=\"+358405202999\""};
    EXPECT_EQ(sim.commands(), expected);
    EXPECT_STREQ(modem_link_state.imsi, "244911234567890");
    EXPECT_STREQ(modem_link_state.imei, "356938035643809");

    // Identities are read once; a message's own service centre replaces the modem's.
    EXPECT_EQ(initialize_modem_sending("+4470000001"), 0);
    EXPECT_EQ(count_commands("AT+CIMI"), 1);
    EXPECT_EQ(count_commands("AT+CSCA=\"+4470000001\""), 1);
}

TEST_P(init_test, CallerIdentificationIsSwitchedOnWhenCallsAreHandledAsTheyCome)
{
    for (int phonecalls : {0, 1, 2}) {
        current_device().phonecalls = phonecalls;
        EXPECT_EQ(initialize_modem_sending(nullptr), 0);
        EXPECT_EQ(count_commands("AT+CLIP=1"), phonecalls == 2 ? 1 : 0) << phonecalls;
    }
}

TEST_P(init_test, InitStringsAreSentAfterThePin)
{
    copy_text(current_device().init, sizeof current_device().init, "AT+CNMI=2,0,0,0,0");
    copy_text(current_device().init2, sizeof current_device().init2, "AT+CSMS=1\r");
    EXPECT_EQ(initialize_modem_receiving(), 0);
    int pin = sim.wait_for_command("^AT\\+CPIN\\?$", 0);
    int init = sim.wait_for_command("^AT\\+CNMI=2,0,0,0,0$", 0);
    int init2 = sim.wait_for_command("^AT\\+CSMS=1$", 0);
    EXPECT_GE(pin, 0);
    EXPECT_GT(init, pin);
    EXPECT_GT(init2, init);

    ASSERT_TRUE(sim.fault("error match=CNMI"));
    EXPECT_EQ(initialize_modem_receiving(), 3);
    EXPECT_NE(log_text().find("Modem did not accept the init string AT+CNMI=2,0,0,0,0"), std::string::npos);
}

TEST_P(init_test, SimStates)
{
    struct row {
        const char *state;
        const char *pin;
        int result;
        bool pin_sent;
        const char *logged;
    } rows[] = {
        {"READY", "", 0, false, nullptr},
        {"SIM PIN", "1234", 0, true, "PIN entered"},
        {"SIM PIN", "", 3, false, "needs a PIN, but no pin is configured"},
        {"SIM PIN", "12\"4", 3, false, "is not 4 to 8 digits"},
        {"SIM PUK", "1234", 3, false, "needs its PUK"},
        {"ABSENT", "1234", 3, false, "SIM not inserted"},
    };
    for (const row &r : rows) {
        forget_modem_history();
        ASSERT_TRUE(sim.set("sim", r.state));
        copy_text(current_device().pin, sizeof current_device().pin, r.pin);
        size_t before = sim.commands().size();
        EXPECT_EQ(initialize_modem_sending(nullptr), r.result) << r.state << " / " << r.pin;
        bool sent = false;
        std::vector<std::string> commands = sim.commands();
        for (size_t i = before; i < commands.size(); i++)
            sent = sent || commands[i].rfind("AT+CPIN=", 0) == 0;
        EXPECT_EQ(sent, r.pin_sent) << r.state << " / " << r.pin;
        if (r.logged) {
            EXPECT_NE(log_text().find(r.logged), std::string::npos) << r.logged;
        }
    }
    EXPECT_EQ(log_text().find("\"1234\""), std::string::npos) << "the PIN must never reach the log";
}

TEST_P(init_test, RefusedPinIsNeverSentAgain)
{
    ASSERT_TRUE(sim.set("sim", "SIM PIN"));
    copy_text(current_device().pin, sizeof current_device().pin, "4321");   // the SIM's is 1234
    EXPECT_EQ(initialize_modem_sending(nullptr), 3);
    EXPECT_EQ(initialize_modem_sending(nullptr), 3);
    EXPECT_EQ(initialize_modem_sending(nullptr), 3);
    EXPECT_EQ(count_commands("AT+CPIN=\"4321\""), 1);
    EXPECT_EQ(sim.control("get sim"), "OK \"SIM PIN\"") << "three tries would have blocked the SIM";
    EXPECT_NE(log_text().find("refused the configured PIN before"), std::string::npos);

    // A corrected setting is tried.
    copy_text(current_device().pin, sizeof current_device().pin, "1234");
    EXPECT_EQ(initialize_modem_sending(nullptr), 0);
    EXPECT_EQ(log_text().find("\"4321\""), std::string::npos);
}

TEST_P(init_test, ServiceCentreMustBeANumber)
{
    // The value lands inside a quoted AT argument: a quote or CR would start a command of its own.
    EXPECT_EQ(initialize_modem_sending("123\"\rAT+CFUN=0\r"), 6);
    EXPECT_EQ(sim.wait_for_command("CSCA|CFUN", 0), -1);
    EXPECT_NE(log_text().find("Invalid service centre number"), std::string::npos);
}

TEST_P(init_test, FailingStepsGiveTheirCodes)
{
    struct row {
        const char *fault;
        int result;
    } rows[] = {
        {"error match=CMGF", 5},
        {"cms:330 match=CSCA", 6},
        {"error match=ATE0", 3},
    };
    copy_text(current_device().smsc, sizeof current_device().smsc, "+358405202999");
    for (const row &r : rows) {
        ASSERT_TRUE(sim.fault(r.fault));
        EXPECT_EQ(initialize_modem_sending(nullptr), r.result) << r.fault;
        ASSERT_TRUE(sim.clear_faults());
    }
}

TEST_P(init_test, SilentModemIsNotReadyAndTheWaitStaysIdle)
{
    ASSERT_TRUE(sim.fault("silence times=0"));
    double cpu = cpu_seconds();
    EXPECT_EQ(initialize_modem_sending(nullptr), 1);
    EXPECT_LT(cpu_seconds() - cpu, 0.3);
    EXPECT_NE(log_text().find("Modem is not ready to answer commands"), std::string::npos);
    ASSERT_TRUE(sim.clear_faults());
    EXPECT_EQ(initialize_modem_sending(nullptr), 0);
}

TEST_P(init_test, DroppedConnectionDuringTheDialogueRecovers)
{
    // A line that hangs up mid-way may have reset the modem: the dialogue starts over.
    ASSERT_TRUE(sim.fault("drop match=CMEE"));
    EXPECT_EQ(initialize_modem_sending(nullptr), 1);
    EXPECT_NE(log_text().find("Lost the modem during its initialization"), std::string::npos);
    EXPECT_EQ(initialize_modem_sending(nullptr), 0);
    EXPECT_EQ(count_commands("ATE0"), 2);
}

TEST_P(init_test, LostLineAndMissingNetworkAreLoggedAndAlarmed)
{
    std::string alarms = catch_alarms();
    ASSERT_TRUE(sim.fault("drop match=CMEE"));
    EXPECT_EQ(initialize_modem_sending(nullptr), 1);
    ASSERT_TRUE(sim.set("creg", "2"));
    EXPECT_EQ(wait_registration(0, 1), -1);
    for (const char *text :
         {"Lost the modem during its initialization", "Modem LTE1 is not registered to the network"}) {
        EXPECT_NE(log_text().find(text), std::string::npos) << text;
        EXPECT_NE(read_text_file(alarms).find(text), std::string::npos) << text;
    }
}

TEST_P(init_test, DisabledModemIsNotTouched)
{
    current_device().modem_disabled = 1;
    EXPECT_EQ(initialize_modem_sending(nullptr), 0);
    EXPECT_EQ(initialize_modem_receiving(), 0);
    EXPECT_TRUE(sim.commands().empty());
}

TEST_P(init_test, RegistrationStates)
{
    struct row {
        const char *creg;
        int polls;
        int result;
    } rows[] = {
        {"1", 3, 1},    // home
        {"5", 3, 1},    // roaming
        {"2", 3, -1},   // searching
        {"0", 2, -1},
    };
    for (const row &r : rows) {
        ASSERT_TRUE(sim.set("creg", r.creg));
        EXPECT_EQ(wait_registration(0, r.polls), r.result) << r.creg;
    }
    ASSERT_TRUE(sim.set("creg", "2"));
    ASSERT_TRUE(sim.fault("text:\\r\\n+CREG:\\x200,1\\r\\n\\r\\nOK\\r\\n match=CREG nth=2"));
    EXPECT_EQ(wait_registration(0, 5), 2);
    // An unsolicited "+CREG: stat,lac,ci" in front of the query's answer is not the state.
    ASSERT_TRUE(sim.fault(
        "text:\\r\\n+CREG:\\x201,\"0001\",\"5678\"\\r\\n\\r\\n+CREG:\\x202,2,\"1234\",\"5678\"\\r\\n\\r\\nOK\\r\\n match=CREG"));
    EXPECT_EQ(wait_registration(0, 1), -1);
}

TEST_P(init_test, ModemWithoutRegistrationQueryStopsBeingAsked)
{
    ASSERT_TRUE(sim.ok("answer AT+CREG? \\r\\nERROR\\r\\n"));
    EXPECT_EQ(wait_registration(0, 5), 1);
    EXPECT_FALSE(network_checked());
    EXPECT_EQ(initialize_modem_sending(nullptr), 0);
    EXPECT_EQ(count_commands("AT+CREG?"), 1);
}

TEST_P(init_test, ThirdDenialOfANeverRegisteredModemStopsTheHandler)
{
    ASSERT_TRUE(sim.set("creg", "3"));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        wait_registration(0, 10);
        _exit(42);   // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(count_commands("AT+CREG?"), 3);
    EXPECT_NE(log_text().find("denied the registration three times"), std::string::npos);

    // Once registered, later denials are waited out instead.
    ASSERT_TRUE(sim.set("creg", "1"));
    EXPECT_EQ(wait_registration(0, 1), 1);
    ASSERT_TRUE(sim.set("creg", "3"));
    EXPECT_EQ(wait_registration(0, 4), -1);
}

TEST_P(init_test, TerminationStopsTheWait)
{
    ASSERT_TRUE(sim.set("creg", "2"));
    terminate = 1;
    EXPECT_EQ(wait_registration(1, 100), -2);
    EXPECT_EQ(initialize_modem_sending(nullptr), 7);
    terminate = 0;
}

INSTANTIATE_TEST_SUITE_P(transports, init_test, ::testing::Values(false, true), transport_name);

}   // namespace
