// Sending limits, alerts to the administrator and missed calls end to end:
// the real engine against simulated modems, alerts read back as the
// SMS-SUBMIT PDUs the modem accepted, call files as the engine wrote them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/dir_list.h"
#include "support/engine.h"
#include "support/modemsim.h"
#include "support/submit_pdu.h"
#include "support/temp_dir.h"

namespace {

const char *const ADMIN = "358409990000";

// An SMS-DELIVER from +358401234567: "Hello world".
const char *const DELIVER_PDU = "0791534850020200040C915348103254760000622152010000000BC8329BFD06DDDF723619";

// Texts of the SMS the modem accepted for one destination, in order.
std::vector<std::string> texts_to(const modem_simulator &sim, const std::string &number)
{
    std::vector<std::string> out;
    for (const auto &pdu : sim.sent_pdus()) {
        submit s = decode_submit(pdu);
        if (s.number == number)
            out.push_back(s.text);
    }
    return out;
}

std::string message(int n)
{
    return "To: 35840100" + std::to_string(1000 + n) + "\n\nMessage " + std::to_string(n) + "\n";
}

struct LimitsAlertsCalls : ::testing::Test {
    void SetUp() override
    {
        work = make_temp_dir("cd2-limits");
        ASSERT_FALSE(work.empty());
        events = work + "/events";
        // Records "$#|$1|$2" per event; fails the FAILED event of a file that says FAILME.
        script = work + "/event.sh";
        ASSERT_TRUE(write_text_file(
            script, "#!/bin/sh\necho \"$#|$1|$2\" >> '" + events +
                        "'\n[ \"$1\" = FAILED ] && grep -q FAILME \"$2\" && exit 3\nexit 0\n"));
        chmod(script.c_str(), 0755);
    }

    void TearDown() override
    {
        engine.signal(SIGTERM);
        engine.wait_exit(10000);
        if (!HasFailure())
            remove_tree(work);
    }

    engine_device modem(const std::string &name, const std::vector<std::string> &extra)
    {
        engine_device d(name);
        d.modem_disabled = false;
        d.settings = {"delaytime = 1", "startsleeptime = 0", "read_timeout = 1"};
        for (const auto &s : extra)
            d.settings.push_back(s);
        return d;
    }

    bool start(const std::vector<engine_device> &devices, const std::vector<std::string> &global = {})
    {
        engine_options eo;
        eo.devices = devices;
        eo.notifier = true;
        eo.global_settings = {"errorsleeptime = 1", "eventhandler = " + script,
                              "admin_to = " + std::string(ADMIN)};
        for (const auto &s : global)
            eo.global_settings.push_back(s);
        if (!engine.start(eo)) {
            ADD_FAILURE() << engine.error();
            return false;
        }
        return true;
    }

    // Message files only: a lock file may stand beside one while it is moved in.
    size_t files(const std::string &dir) const
    {
        size_t n = 0;
        for (const auto &name : visible_names(dir))
            n += name.size() < 5 || name.compare(name.size() - 5, 5, ".LOCK") != 0;
        return n;
    }

    std::vector<std::string> event_lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(read_text_file(events));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::string work, events, script;
    engine_run engine;
};

}   // namespace

TEST_F(LimitsAlertsCalls, MessageLimitStopsSendingAndTellsTheAdministratorOnce)
{
    ASSERT_TRUE(start({modem("LTE1", {"incoming = no", "message_limit = 3", "message_count_clear = 1"})}));
    modem_simulator &sim = *engine.simulator(0);
    for (int n = 1; n <= 5; n++)
        ASSERT_TRUE(engine.put_outgoing("m" + std::to_string(n), message(n)));
    ASSERT_TRUE(
        poll_until([&] { return files(engine.sent()) == 3 && texts_to(sim, ADMIN).size() == 1; }, 30000))
        << engine.log();
    EXPECT_EQ(texts_to(sim, ADMIN)[0], "Quorad3: LTE1: Message limit 3 is reached.");

    // The other two wait in the queue while passes go on (each ends with its status poll).
    ASSERT_TRUE(poll_until([&] { return files(engine.checked()) == 2; }, 10000)) << engine.log();
    int polls = sim.count_command("AT+QTEMP");
    ASSERT_TRUE(poll_until([&] { return sim.count_command("AT+QTEMP") >= polls + 3; }, 20000));
    EXPECT_EQ(files(engine.sent()), 3u);
    EXPECT_EQ(files(engine.checked()), 2u);
    EXPECT_EQ(sim.sent_pdus().size(), 4u);
    EXPECT_EQ(engine.count_log(",4, LTE1: Message limit 3 is reached\\.$"), 1) << engine.log();
}

TEST_F(LimitsAlertsCalls, LongQueueGivesWayToReceivingAfterTheRunTime)
{
    ASSERT_TRUE(start({modem("LTE1", {"incoming = yes", "max_continuous_sending = 1"})}));
    modem_simulator &sim = *engine.simulator(0);
    // Each message takes a tenth of a second, so 50 outlast the one-second run however fast the rest is.
    ASSERT_TRUE(sim.fault("slow:100 match=^AT\\+CMGS times=0"));
    // 50 files straight into the queue, so the handler has them all at once.
    for (int n = 1; n <= 50; n++)
        ASSERT_TRUE(engine.put_checked("q" + std::to_string(n), message(n)));
    // The messages arrive once sending runs, so only a receive step after a run can read them.
    ASSERT_GE(engine.wait_for_log("SMS sent, Message_id", 20000), 0) << engine.log();
    for (int i = 0; i < 3; i++)
        ASSERT_GT(sim.store("SM", 0, DELIVER_PDU), 0);

    ASSERT_TRUE(poll_until([&] { return files(engine.incoming()) == 3; }, 30000)) << engine.log();
    EXPECT_GT(files(engine.checked()), 0u) << "the queue was empty before the messages were read";
    EXPECT_GE(engine.count_log("Max continuous sending time reached"), 1);
    // And nothing of the queue is lost.
    ASSERT_TRUE(poll_until([&] { return files(engine.sent()) == 50; }, 60000)) << engine.log();
    EXPECT_EQ(sim.sent_pdus().size(), 50u);
}

TEST_F(LimitsAlertsCalls, MainProcessAlertsReachTheAdministratorWhileChecksGoOn)
{
    ASSERT_TRUE(start({modem("LTE1", {"incoming = no"})}, {"adminmessage_device = LTE1"}));
    modem_simulator &sim = *engine.simulator(0);
    ASSERT_GE(engine.wait_for_log("Waiting for messages to send", 20000), 0) << engine.log();

    // A refused file whose FAILED event fails in the main process, and a good one beside it.
    ASSERT_TRUE(engine.put_outgoing("bad1", "From: x\n\nFAILME\n"));
    ASSERT_TRUE(engine.put_outgoing("good1", message(1)));
    ASSERT_TRUE(poll_until([&] { return texts_to(sim, ADMIN).size() == 1; }, 15000)) << engine.log();
    EXPECT_EQ(texts_to(sim, ADMIN)[0], "Quo3: mainprocess, problem with eventhandler, result 3");
    ASSERT_TRUE(poll_until([&] { return files(engine.sent()) == 1; }, 10000)) << engine.log();

    // A successful main-process hook ends the series; the next failure alerts
    // again at once, and the good file dropped with it is not held up.
    ASSERT_TRUE(engine.put_outgoing("refused", "From: x\n\nfine\n"));
    ASSERT_TRUE(poll_until([&] { return files(engine.failed()) == 2; }, 10000)) << engine.log();
    ASSERT_TRUE(engine.put_outgoing("bad2", "From: x\n\nFAILME again\n"));
    ASSERT_TRUE(engine.put_outgoing("good2", message(2)));
    auto dropped = std::chrono::steady_clock::now();
    ASSERT_TRUE(poll_until([&] { return files(engine.sent()) == 2; }, 10000)) << engine.log();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count();
    EXPECT_LT(seconds, 8.0);
    ASSERT_TRUE(poll_until([&] { return texts_to(sim, ADMIN).size() == 2; }, 15000)) << engine.log();
    EXPECT_EQ(engine.count_log("Timeout while trying to deliver alert"), 0);
    EXPECT_EQ(
        engine.count_log("Mainprocess asked to send: Quo3: mainprocess, problem with eventhandler, result 3"),
        2);
}

TEST_F(LimitsAlertsCalls, MissedCallsBecomeCallFilesWithTheCallEvent)
{
    engine_device clip = modem("LTE1", {"incoming = no", "phonecalls = clip"});
    engine_device book = modem("LTE2", {"incoming = no", "phonecalls = yes"});
    book.simulator_state = "{\"phonebook\": {\"SM\": {}, \"MC\": {"
                           "\"2\": {\"number\": \"+358401111111\", \"type\": 145, \"name\": \"Alice\"},"
                           "\"5\": {\"number\": \"0402222222\", \"type\": 129, \"name\": \"\"}}}}";
    ASSERT_TRUE(start({clip, book}));
    modem_simulator &sim1 = *engine.simulator(0);
    modem_simulator &sim2 = *engine.simulator(1);
    // Called once the handler has started, when it knows the modem's identity.
    ASSERT_GE(engine.wait_for_log("LTE1: Waiting for messages to send", 20000), 0) << engine.log();
    EXPECT_GE(sim1.count_prefix("AT+CLIP=1"), 1);
    ASSERT_TRUE(sim1.ok("call +358403333333 145"));

    ASSERT_TRUE(poll_until(
        [&] {
            return files(engine.incoming()) == 3 && event_lines().size() == 3 &&
                   engine.count_log("LTE2: 2 phonecall entries processed") == 1;
        },
        20000))
        << engine.log();
    EXPECT_GE(sim1.count_prefix("AT+CHUP"), 1);   // the call was hung up
    // Each entry deleted by its own index, and no other.
    EXPECT_EQ(sim2.count_command("AT+CPBW=5"), 1);
    EXPECT_EQ(sim2.count_command("AT+CPBW=2"), 1);
    EXPECT_EQ(sim2.count_prefix("AT+CPBW="), 2);

    std::vector<std::string> froms;
    for (const auto &name : visible_names(engine.incoming())) {
        std::string path = engine.incoming() + "/" + name;
        std::string text = std::regex_replace(read_text_file(path), std::regex("\nReceived: [^\n]*"), "");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, std::regex("^From: ([0-9]+)\n"))) << text;
        froms.push_back(m[1]);
        std::string modem_name = name.substr(0, 4);
        std::string toa = m[1] == "0402222222" ? "81 unknown" : "91 international";
        std::string name_line = m[1] == "358401111111" ? "Name: Alice\n" : "";
        EXPECT_EQ(text,
                  "From: " + std::string(m[1]) + "\nFrom_TOA: " + toa + ", ISDN/telephone\n" + name_line +
                      "Subject: " + modem_name + "\nModem: " + modem_name +
                      "\nIMSI: 244911234567890\nIMEI: 356938035643809\nCall_type: missed\n\nCALL MISSED\n")
            << path;
        // The event names the file as one argument, and nothing more.
        auto lines = event_lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "2|CALL|" + path), 1) << read_text_file(events);
    }
    std::sort(froms.begin(), froms.end());
    EXPECT_EQ(froms, (std::vector<std::string>{"0402222222", "358401111111", "358403333333"}));
}
