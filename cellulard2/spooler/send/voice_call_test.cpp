// Voice calls: the call's body, the tone command, and calls against the
// simulated modem in the plain and the polling modes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "foundation/text.h"
#include "spooler/spooler_test_support.h"
#include "spooler/send/voice_call.h"

TEST(VoiceCallSpec, BodyGivesWaitRepeatAndTones)
{
    struct {
        const char *body;
        int wait, repeat;
        const char *tones;
    } cases[] = {
        {"123", 0, 3, "123"},
        {"  1234#\n", 0, 3, "1234#"},
        {"5 *31#", 0, 5, "*31#"},
        {"tone: time:30 2 1,2,3", 30, 2, "1,2,3"},
        {"TIME: 20", 20, 3, "1,1,1,#,0,0,0,#,1,1,0,0,1"},
        {"TONE:", 0, 3, "1,1,1,#,0,0,0,#,1,1,0,0,1"},
        {"0 12", 0, 3, "12"},        // a count below 1 means 3
        {"TIME:x 12", 0, 3, "12"},   // no digits: no wait, the one character after goes
    };
    for (const auto &c : cases) {
        call_spec spec;
        parse_call_spec(c.body, spec);
        EXPECT_EQ(spec.wait, c.wait) << c.body;
        EXPECT_EQ(spec.repeat, c.repeat) << c.body;
        EXPECT_STREQ(spec.tones, c.tones) << c.body;
    }
}

TEST(VoiceCallSpec, ToneCommandInEachForm)
{
    struct {
        const char *tones;
        int list, quotes;
        const char *command;
        int count;
    } cases[] = {
        {"1#2", 0, 0, "AT+VTS=1;+VTS=#;+VTS=2\r", 3},
        {"1#2", 0, 1, "AT+VTS=\"1\";+VTS=\"#\";+VTS=\"2\"\r", 3},
        {"1#2", 1, 0, "AT+VTS=1,#,2\r", 3},
        {"1,A;2\r", 0, 0, "AT+VTS=1;+VTS=2\r", 2},   // nothing else reaches the modem
        {"ABC", 0, 0, "", 0},
    };
    for (const auto &c : cases) {
        char out[1024];
        EXPECT_EQ(build_tone_command(c.tones, c.list, c.quotes, out, sizeof out), c.count) << c.tones;
        EXPECT_STREQ(out, c.command) << c.tones;
    }
    // The command stays within 1023 characters however many tones there are.
    std::string many(400, '1');
    char out[1024];
    int count = build_tone_command(many.c_str(), 0, 0, out, sizeof out);
    EXPECT_LT(strlen(out), 1024u);
    EXPECT_EQ(count, (int)(strlen(out) - 2) / 7);
}

namespace {

class VoiceCall : public SimulatedModemTest {
protected:
    void SetUp() override
    {
        SimulatedModemTest::SetUp();
        request.reset(new send_request());
        memset(request.get(), 0, sizeof(send_request));
        strcpy(request->header.to, "358401234567");
        request->header.to_toa = -1;
    }

    void call(const char *body)
    {
        copy_text(request->part_buffer, sizeof request->part_buffer, body);
        request->part_length = (int)strlen(body);
        make_voice_call(*request);
    }

    // The call's own commands (from command index `from` on), without the initialisation.
    std::vector<std::string> call_commands(size_t from = 0) const
    {
        std::vector<std::string> out;
        std::vector<std::string> all = sim.commands();
        for (size_t i = from; i < all.size(); i++) {
            const std::string &c = all[i];
            if (c.rfind("ATD", 0) == 0 || c.rfind("AT+VTS", 0) == 0 || c == "ATH" || c == "AT+CHUP" ||
                c == "AT+CLCC" || c == "AT+CPAS")
                out.push_back(c);
        }
        return out;
    }

    std::unique_ptr<send_request> request;
};

}   // namespace

TEST_F(VoiceCall, AnsweredCallGetsItsTonesAndIsHungUp)
{
    call("1 1234#");
    EXPECT_EQ(request->result, 1);
    EXPECT_STREQ(request->result_text, "OK");
    EXPECT_EQ(call_commands(), (std::vector<std::string>{"ATD+358401234567;",
                                                         "AT+VTS=1;+VTS=2;+VTS=3;+VTS=4;+VTS=#", "AT+CHUP"}));
    std::string log = log_text();
    EXPECT_NE(log.find("I have to make a voice call to 358401234567, with (1 times) DTMF 1234#"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("The result of a voice call was OK"), std::string::npos);
}

TEST_F(VoiceCall, CallThatNeverConnectsStillEndsWithItsReason)
{
    struct {
        const char *dial_result;
        const char *result;
    } cases[] = {{"BUSY", "BUSY"}, {"NO ANSWER", "NO ANSWER"}, {"ERROR", "ERROR"}};
    for (const auto &c : cases) {
        ASSERT_TRUE(sim.set("dial_result", c.dial_result));
        size_t before = sim.commands().size();
        call("1234#");
        EXPECT_EQ(request->result, 1) << c.dial_result;
        EXPECT_STREQ(request->result_text, c.result);
        std::vector<std::string> commands = sim.commands();
        for (size_t i = before; i < commands.size(); i++)
            EXPECT_NE(commands[i].rfind("AT+VTS", 0), 0u) << c.dial_result;
        EXPECT_EQ(commands.back(), "AT+CHUP");
    }
}

TEST_F(VoiceCall, ClccPollingFollowsTheDialledNumber)
{
    device_settings[0].voicecall_clcc = 1;
    device_settings[0].voicecall_hangup_ath = 1;
    // "s": dialled as it stands; the call lines carry the number without the prefix.
    strcpy(request->header.to, "s0401234567");
    ASSERT_TRUE(sim.set("call_script", "3,3,0"));
    call("1 5");
    EXPECT_STREQ(request->result_text, "OK");
    EXPECT_EQ(call_commands(), (std::vector<std::string>{"ATD0401234567;", "AT+CLCC", "AT+CLCC", "AT+CLCC",
                                                         "AT+VTS=5", "ATH"}));

    // Alerting, then the far end is gone: Hangup, and no hang-up command of ours.
    ASSERT_TRUE(sim.set("call_script", "3,-"));
    size_t before = sim.commands().size();
    call("1 5");
    EXPECT_STREQ(request->result_text, "Hangup");
    EXPECT_EQ(call_commands(before), (std::vector<std::string>{"ATD0401234567;", "AT+CLCC", "AT+CLCC"}));
}

TEST_F(VoiceCall, CpasPollingSendsTheTonesOnceTheCallIsUp)
{
    device_settings[0].voicecall_cpas = 1;
    ASSERT_TRUE(sim.set("call_script", "3,0"));   // ringing, then in progress
    call("1 5");
    EXPECT_EQ(call_commands(), (std::vector<std::string>{"ATD+358401234567;", "AT+CPAS", "AT+CPAS", "AT+VTS=5",
                                                         "AT+CHUP"}));
}

TEST_F(VoiceCall, CpasPollingEndsByTheWaitTime)
{
    device_settings[0].voicecall_cpas = 1;
    ASSERT_TRUE(sim.set("call_script", "3"));   // rings for ever
    call("TIME: 1 1 5");
    EXPECT_EQ(request->result, 1);
    EXPECT_STREQ(request->result_text, "Timeout");
    std::vector<std::string> commands = call_commands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "AT+CHUP");
    for (const auto &c : commands)
        EXPECT_NE(c.rfind("AT+VTS", 0), 0u);
}

TEST_F(VoiceCall, DisabledModemFailsTheFile)
{
    device_settings[0].modem_disabled = 1;
    device_settings[0].detect_unexpected_input = 1;
    call("1234#");
    EXPECT_EQ(request->result, -2);
    EXPECT_STREQ(request->fail_reason, "Modem was disabled");
    EXPECT_TRUE(sim.commands().empty());
    EXPECT_EQ(device_settings[0].detect_unexpected_input, 1);   // restored on every path
}

TEST_F(VoiceCall, PlainWaitIgnoringTheModemEndsByTheTime)
{
    device_settings[0].voicecall_ignore_modem_response = 1;
    size_t before = sim.commands().size();
    call("TIME: 2 1 5");
    EXPECT_EQ(request->result, 1);
    EXPECT_STREQ(request->result_text, "Timeout");
    EXPECT_EQ(call_commands(before), (std::vector<std::string>{"ATD+358401234567;", "AT+CHUP"}));
    EXPECT_NE(log_text().find("<- OK (ignored)"), std::string::npos) << log_text();
}

TEST_F(VoiceCall, PlainWaitTakesTheModemsOkAsAnswered)
{
    size_t before = sim.commands().size();
    call("TIME: 20 1 5");
    EXPECT_STREQ(request->result_text, "OK");
    EXPECT_EQ(call_commands(before), (std::vector<std::string>{"ATD+358401234567;", "AT+VTS=5", "AT+CHUP"}));
}
