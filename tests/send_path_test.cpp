// The send path end to end: message files dropped into the real engine's
// outgoing directory go to the simulated modem as SMS-SUBMIT PDUs that this
// test reads on its own (TS 23.040 9.2.2.2), and end in sent or failed.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/dir_list.h"
#include "support/engine.h"
#include "support/modemsim.h"
#include "support/submit_pdu.h"

namespace {

struct SendPath : ::testing::Test {
    bool start(const std::vector<std::string> &device_extra = {},
               const std::vector<std::string> &global_extra = {}, const std::string &dir = "")
    {
        if (!sim.running() && !sim.start()) {
            ADD_FAILURE() << sim.error();
            return false;
        }
        engine_options eo;
        eo.dir = dir;
        eo.devices[0].device = sim.device();
        eo.devices[0].modem_disabled = false;
        eo.devices[0].settings = {"incoming = no", "delaytime = 1", "startsleeptime = 0", "read_timeout = 2"};
        for (const auto &s : device_extra)
            eo.devices[0].settings.push_back(s);
        eo.notifier = true;
        eo.global_settings = {"errorsleeptime = 1", "eventhandler = " + event_script(),
                              "trust_outgoing = yes"};
        for (const auto &s : global_extra)
            eo.global_settings.push_back(s);
        eo.raw_sections = raw_sections;
        if (!engine.start(eo)) {
            ADD_FAILURE() << engine.error();
            return false;
        }
        return true;
    }

    // Records each event's arguments, one line per call, beside the spool.
    std::string event_script()
    {
        if (script.empty()) {
            char pattern[] = "/tmp/cd2-send-XXXXXX";
            if (!mkdtemp(pattern))
                return "";
            script_dir = pattern;
            script = script_dir + "/event.sh";
            write_text_file(script, "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$1\" \"$2\" \"$3\" >> " + script_dir +
                                        "/events\n");
            chmod(script.c_str(), 0755);
        }
        return script;
    }
    std::string events() const { return read_text_file(script_dir + "/events"); }

    void TearDown() override
    {
        if (!script_dir.empty())
            system(("rm -rf '" + script_dir + "'").c_str());
    }

    // Counts message files only: a move locks the target name before the file arrives.
    bool in_dir(const std::string &dir, size_t n, int timeout_ms)
    {
        return poll_until([&] { return message_names(dir).size() >= n; }, timeout_ms);
    }

    static std::vector<std::string> message_names(const std::string &dir)
    {
        std::vector<std::string> names;
        for (const std::string &name : visible_names(dir))
            if (name.size() < 5 || name.compare(name.size() - 5, 5, ".LOCK") != 0)
                names.push_back(name);
        return names;
    }

    modem_simulator sim;
    engine_run engine;
    std::string script, script_dir;
    std::vector<std::string> raw_sections;   // more configuration text after the device sections
};

}   // namespace

TEST_F(SendPath, OneFileGoesOutAsTheExpectedPduAndLandsInSent)
{
    // A generated configuration keeps the section of a modem that is not plugged in.
    raw_sections = {"[LTE2]\ndevice = /dev/ttyUSB9\n"};
    ASSERT_TRUE(start());
    EXPECT_GE(
        engine.wait_for_log(",6, quorad: .* section [[]LTE2[]] names no listed device; ignored$", 10000), 0)
        << engine.log();
    ASSERT_TRUE(engine.put_outgoing("hello", "To: 358401234567\n\nHello\n"));
    ASSERT_TRUE(in_dir(engine.sent(), 1, 30000)) << engine.log();

    // Octets checked by hand against TS 23.040: no service centre (00); SUBMIT
    // with a relative validity (11); reference 00; 12 international digits
    // 358401234567 (0C 91 53 48 10 32 54 76); PID 00; DCS 00; validity FF (the
    // default 255); 5 septets "Hello" packed C8 32 9B FD 06.
    std::vector<std::string> pdus = sim.sent_pdus();
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0], "0011000C915348103254760000FF05C8329BFD06");
    EXPECT_GE(sim.wait_for_command("^AT\\+CMGS=19$", 1000), 0);

    std::string file = read_text_file(engine.sent() + "/hello");
    EXPECT_EQ(file.find("To: 358401234567\n"), 0u) << file;
    for (const char *line : {"\nModem: LTE1\n", "\nSent: ", "\nSending_time: ", "\nIMSI: ", "\nIMEI: "})
        EXPECT_NE(file.find(line), std::string::npos) << line << "\n" << file;
    EXPECT_NE(file.find("\n\nHello\n"), std::string::npos) << file;
    EXPECT_TRUE(poll_until([&] { return !events().empty(); }, 5000));
    EXPECT_EQ(events(), "SENT|" + engine.sent() + "/hello|1\n");
    // The lock goes last, after the event.
    EXPECT_TRUE(poll_until([&] { return visible_names(engine.checked()).empty(); }, 5000));
}

TEST_F(SendPath, LongTextsAreSplitWithOneConcatenationReference)
{
    std::string cyrillic;
    for (int i = 0; i < 100; i++)
        cyrillic += "\xd0\x96";   // U+0416, no GSM code
    std::string gsm;
    for (int i = 0; i < 100; i++)
        gsm += "a{";   // '{' is the escape 1B plus 28: two septets
    struct {
        const char *name;
        std::string body;
        int dcs;
        std::vector<int> part_units;   // characters (UCS-2) or septets (GSM) per part
    } cases[] = {
        // 200 octets of UCS-2: 134 (67 characters) + 66 (33 characters).
        {"ucs2", cyrillic, 8, {67, 33}},
        // 300 septets: 153 + 147.
        {"gsm", gsm, 0, {153, 147}},
    };
    ASSERT_TRUE(start());
    size_t before = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(engine.put_outgoing(c.name, "To: 358401234567\nAlphabet: UTF-8\n\n" + c.body));
        ASSERT_TRUE(poll_until([&] { return sim.sent_pdus().size() >= before + c.part_units.size(); }, 30000))
            << engine.log();
        std::vector<std::string> pdus = sim.sent_pdus();
        std::string rebuilt;
        std::vector<int> ucs2;
        int reference = -1;
        for (size_t p = 0; p < c.part_units.size(); p++) {
            submit s = decode_submit(pdus[before + p]);
            EXPECT_EQ(s.number, "358401234567");
            EXPECT_EQ(s.dcs, c.dcs);
            ASSERT_EQ(s.udh.size(), 5u);
            EXPECT_EQ(s.udh[0], 0x00);
            EXPECT_EQ(s.udh[1], 0x03);
            if (reference < 0)
                reference = s.udh[2];
            EXPECT_EQ(s.udh[2], reference);
            EXPECT_EQ(s.udh[3], (int)c.part_units.size());
            EXPECT_EQ(s.udh[4], (int)p + 1);
            if (c.dcs == 8) {
                EXPECT_EQ((int)s.ucs2.size(), c.part_units[p]);
                ucs2.insert(ucs2.end(), s.ucs2.begin(), s.ucs2.end());
            } else {
                EXPECT_EQ((int)s.text.size(), c.part_units[p]);
                rebuilt += s.text;
            }
        }
        if (c.dcs == 8) {
            EXPECT_EQ(ucs2, std::vector<int>(100, 0x0416));
        } else {
            std::string expected;
            for (int i = 0; i < 100; i++)
                expected += std::string("a\x1b\x28");
            EXPECT_EQ(rebuilt, expected);
        }
        before += c.part_units.size();
    }
    EXPECT_TRUE(in_dir(engine.sent(), 2, 10000)) << engine.log();
}

TEST_F(SendPath, EachSentFileCarriesThePduLinesOfItsOwnParts)
{
    ASSERT_TRUE(start({}, {"store_sent_pdu = 3"}));
    const std::vector<std::pair<std::string, std::string>> files = {
        {"long", std::string(200, 'a')}, {"short", "Hello"}};
    size_t before = 0;
    for (const auto &f : files) {
        SCOPED_TRACE(f.first);
        ASSERT_TRUE(engine.put_outgoing(f.first, "To: 358401234567\n\n" + f.second));
        ASSERT_TRUE(poll_until([&] { return message_names(engine.sent()).size() > before; }, 30000))
            << engine.log();
        before++;
    }
    std::vector<std::string> pdus = sim.sent_pdus();
    ASSERT_EQ(pdus.size(), 3u);
    EXPECT_NE(read_text_file(engine.sent() + "/long").find("PDU: " + pdus[0] + "\nPDU: " + pdus[1] + "\n\n"),
              std::string::npos)
        << read_text_file(engine.sent() + "/long");
    std::string second = read_text_file(engine.sent() + "/short");
    EXPECT_NE(second.find("\nPDU: " + pdus[2] + "\n\n"), std::string::npos) << second;
    EXPECT_EQ(second.find("PDU: " + pdus[0]), std::string::npos) << second;
}

TEST_F(SendPath, SinglePartSendingSendsTheFirst160CharactersAndSaysSo)
{
    ASSERT_TRUE(start());
    std::string text;
    for (int i = 0; i < 200; i++)
        text += char('a' + i % 26);
    ASSERT_TRUE(engine.put_outgoing("cut", "To: 358401234567\nAutosplit: 0\n\n" + text));
    ASSERT_TRUE(in_dir(engine.sent(), 1, 30000)) << engine.log();
    std::vector<std::string> pdus = sim.sent_pdus();
    ASSERT_EQ(pdus.size(), 1u);
    submit s = decode_submit(pdus[0]);
    EXPECT_EQ(s.udh.size(), 0u);
    EXPECT_EQ(s.text, text.substr(0, 160));
    std::string file = read_text_file(engine.sent() + "/cut");
    EXPECT_NE(file.find("\nNOTICE: 40 characters not sent (Autosplit: 0)\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\n\n" + text), std::string::npos) << file;
    EXPECT_EQ(
        engine.count_log(",5, LTE1: The file .*/cut has too long text for single part \\(Autosplit: 0\\) "
                         "sending: 40 characters not sent\\.$"),
        1)
        << engine.log();
}

// A local user who may write the outgoing directory tries to have root's engine
// mail out a file it cannot read: world-readable, but in a directory only root enters.
TEST_F(SendPath, AnIncludeTheFileOwnerCannotReadIsRefusedAndNeverSent)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to other users";
    ASSERT_TRUE(start());
    std::string vault = engine.path("vault");
    ASSERT_EQ(mkdir(vault.c_str(), 0700), 0);
    ASSERT_TRUE(write_text_file(vault + "/secret", "From: x\n\nTOPSECRET"));
    ASSERT_EQ(chmod((vault + "/secret").c_str(), 0644), 0);

    std::string hidden = engine.outgoing() + "/.hostile";
    ASSERT_TRUE(write_text_file(hidden, "To: 358401234567\nInclude: " + vault + "/secret\n\nsee: "));
    ASSERT_EQ(chown(hidden.c_str(), 65534, 65534), 0);
    ASSERT_EQ(rename(hidden.c_str(), (engine.outgoing() + "/hostile").c_str()), 0);

    std::string failed = engine.failed() + "/hostile";
    ASSERT_TRUE(poll_until([&] { return path_exists(failed); }, 30000)) << engine.log();
    std::string file = read_text_file(failed);
    EXPECT_NE(
        file.find("\nFail_reason: Included file refused: not readable by the owner of the message file\n"),
        std::string::npos)
        << file;
    EXPECT_EQ(file.find("TOPSECRET"), std::string::npos) << file;
    EXPECT_EQ(engine.log().find("TOPSECRET"), std::string::npos);
    EXPECT_TRUE(sim.sent_pdus().empty());
    EXPECT_EQ(sim.wait_for_command("CMGS", 0), -1);
}

namespace {

// Peak resident memory of a process in KiB, from /proc/<pid>/status.
long peak_kib(pid_t pid)
{
    std::string status = read_text_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
}

// Writes a message file of about `megabytes` MiB under a hidden name, then renames it into dir.
bool put_huge_file(const std::string &dir, const std::string &name, int megabytes)
{
    std::string hidden = dir + "/." + name;
    FILE *f = fopen(hidden.c_str(), "w");
    if (!f)
        return false;
    fputs("To: 358401234567\n\n", f);
    std::string line(1023, 'a');
    line += '\n';
    for (int i = 0; i < megabytes * 1024; i++)
        fwrite(line.data(), 1, line.size(), f);
    bool ok = fclose(f) == 0;
    return ok && rename(hidden.c_str(), (dir + "/" + name).c_str()) == 0;
}

}   // namespace

// A 100 MB file costs neither the main process (which refuses it at its check)
// nor a modem handler (which finds it already queued) memory of its size.
TEST_F(SendPath, AHugeFileIsRefusedWithoutReadingItWhole)
{
    ASSERT_TRUE(start());
    ASSERT_GE(engine.wait_for_log("Waiting for messages to send", 20000), 0) << engine.log();
    pid_t handler = engine.child_titled("LTE1_______");
    ASSERT_GT(handler, 0);
    long main_before = peak_kib(engine.pid()), handler_before = peak_kib(handler);
    ASSERT_GT(main_before, 0);
    ASSERT_GT(handler_before, 0);

    ASSERT_TRUE(put_huge_file(engine.outgoing(), "huge", 100));
    ASSERT_TRUE(put_huge_file(engine.checked(), "queued", 100));
    ASSERT_TRUE(poll_until(
        [&] { return path_exists(engine.failed() + "/huge") && path_exists(engine.failed() + "/queued"); },
        60000))
        << engine.log();
    EXPECT_LT(peak_kib(engine.pid()) - main_before, 16 * 1024);
    EXPECT_LT(peak_kib(handler) - handler_before, 16 * 1024);
    EXPECT_GE(engine.count_log("The file .*/huge has too long text: [0-9]+ bytes \\(at most 39016\\)$"), 1)
        << engine.log();
    for (const char *name : {"huge", "queued"}) {
        struct stat sb;
        ASSERT_EQ(stat((engine.failed() + "/" + name).c_str(), &sb), 0);
        EXPECT_GT(sb.st_size, 100LL * 1024 * 1024) << name;   // the text is kept whole in failed
    }
    std::string head = read_text_file(engine.failed() + "/huge").substr(0, 200);
    EXPECT_EQ(head.find("To: 358401234567\nFail_reason: Too long text\nFailed: "), 0u) << head;
    EXPECT_TRUE(sim.sent_pdus().empty());
}

TEST_F(SendPath, RefusedPartsEndInFailedAndBlockAfterRepeatedFailures)
{
    ASSERT_TRUE(sim.start());
    ASSERT_TRUE(sim.fault("pdu_error:500 times=0"));
    ASSERT_TRUE(start({"send_retries = 1"}, {"blockafter = 2", "blocktime = 2"}));
    ASSERT_TRUE(engine.put_outgoing("one", "To: 358401234567\n\nfirst\n"));
    ASSERT_TRUE(in_dir(engine.failed(), 1, 30000)) << engine.log();
    ASSERT_TRUE(engine.put_outgoing("two", "To: 358401234567\n\nsecond\n"));
    ASSERT_TRUE(in_dir(engine.failed(), 2, 30000)) << engine.log();

    // Two attempts per file (send_retries 1), nothing accepted.
    EXPECT_EQ(sim.sent_pdus().size(), 0u);
    std::string file = read_text_file(engine.failed() + "/one");
    EXPECT_NE(file.find("\nFail_reason: +CMS ERROR: 500"), std::string::npos) << file;
    EXPECT_NE(file.find("\nFailed: "), std::string::npos) << file;
    EXPECT_NE(file.find("\nPDU: "), std::string::npos) << file;
    EXPECT_EQ(file.find("\nSent: "), std::string::npos) << file;
    EXPECT_GE(engine.wait_for_log("Fatal error: sending failed 2 times. Blocking 2 sec.", 10000), 0)
        << engine.log();
    EXPECT_TRUE(poll_until(
        [&] { return events().find("FAILED|" + engine.failed() + "/two|") != std::string::npos; }, 5000))
        << events();
    EXPECT_NE(events().find("FAILED|" + engine.failed() + "/one|\n"), std::string::npos) << events();
}

TEST_F(SendPath, KilledAtAnyStepTheFileIsSentAgainOrFinishedNeverLost)
{
    struct {
        const char *what;
        const char *fault;   // simulator fault that holds the engine at the step
        bool in_event;       // hold it inside the SENT event instead
        size_t pdus_after;   // PDUs the modem accepted in all
    } cases[] = {
        {"inside the AT+CMGS exchange", "pdu_silence match=CMGS", false, 1},
        {"while the SENT event runs", "", true, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        modem_simulator modem;
        ASSERT_TRUE(modem.start());
        if (c.fault[0]) {
            ASSERT_TRUE(modem.fault(c.fault));
        }
        char pattern[] = "/tmp/cd2-kill-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        std::string work = pattern;
        std::string hold = work + "/event.sh";
        write_text_file(hold, "#!/bin/sh\ntouch " + work + "/in-event\nsleep 30\n");
        chmod(hold.c_str(), 0755);

        engine_options eo;
        eo.devices[0].device = modem.device();
        eo.devices[0].modem_disabled = false;
        eo.devices[0].settings = {"incoming = no", "delaytime = 1", "startsleeptime = 0", "read_timeout = 2"};
        if (c.in_event)
            eo.global_settings = {"eventhandler = " + hold};
        auto first = std::make_unique<engine_run>();
        ASSERT_TRUE(first->start(eo)) << first->error();
        std::string dir = first->dir();
        first->keep_directory();
        ASSERT_TRUE(first->put_outgoing("crash", "To: 358401234567\n\nonce more\n"));
        if (c.in_event) {
            ASSERT_TRUE(poll_until([&] { return path_exists(work + "/in-event"); }, 30000)) << first->log();
        } else {
            ASSERT_GE(modem.wait_for_command("^> ", 30000), 0) << first->log();
        }
        // One kill for the whole group, like a power cut: killed one by one, a
        // handler outlives its main process and stops in order (the file fails).
        ASSERT_EQ(kill(-first->pid(), SIGKILL), 0);
        ASSERT_TRUE(first->wait_group_gone(10000));
        first.reset();
        // Whole, in exactly one place: still queued or already sent.
        size_t places = 0;
        for (const char *sub : {"/checked", "/sent"})
            for (const std::string &name : visible_names(dir + sub))
                places += name.size() < 5 || name.compare(name.size() - 5, 5, ".LOCK") != 0;
        ASSERT_EQ(places, 1u);

        engine_run again;
        eo.dir = dir;
        eo.global_settings.clear();
        ASSERT_TRUE(again.start(eo)) << again.error();
        ASSERT_TRUE(poll_until(
            [&] {
                return visible_names(dir + "/sent").size() == 1 && visible_names(dir + "/checked").empty();
            },
            60000))
            << again.log();
        EXPECT_TRUE(visible_names(dir + "/failed").empty());
        std::string file = read_text_file(dir + "/sent/crash");
        EXPECT_EQ(file.find("To: 358401234567\n"), 0u) << file;
        EXPECT_NE(file.find("\n\nonce more\n"), std::string::npos) << file;
        EXPECT_EQ(modem.sent_pdus().size(), c.pdus_after);
        again.signal(SIGTERM);
        again.wait_exit(20000);
        system(("rm -rf '" + dir + "' '" + work + "'").c_str());
    }
}
