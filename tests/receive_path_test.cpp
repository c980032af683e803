// The receive path end to end: the real engine reads what a test preloads
// into the simulated modem's store, writes one complete file per message,
// runs the event handler and empties the store, also under modem and disk
// faults, without losing or doubling a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/dir_list.h"
#include "support/engine.h"
#include "support/modemsim.h"

namespace {

// SMS-DELIVER PDUs of 3GPP TS 23.040, sent 2026-12-25 10:00:00 by
// +358401234567 via +358405202000.
const char *const GSM_PDU = "0791534850020200040C915348103254760000622152010000000BC8329BFD06DDDF723619";
const char *const UCS2_PDU =
    "0791534850020200040C9153481032547600086221520100000010041F04400438043204350442002020AC";
const char *const BINARY_PDU = "0791534850020200040C9153481032547600046221520100000005000102FF41";
const char *const ALPHANUMERIC_PDU =
    "0791534850020200040ED04F78591EA6BFE50000622152010000000CD9775D0E1287D961F7B80C";
const char *const TURKISH_PDU =
    "0791534850020200440C915348103254760000622152010000000C032501016896E5E8B0380C";
// Gives a test a second message that it can tell from GSM_PDU: its file holds the text "Old one".
const char *const OLD_PDU = "0791534850020200040C91534830333333000062214290000000074F3619F4769701";

// The status report on message reference mr to +358401234567: delivered.
std::string report_pdu(int mr)
{
    // Room for two hex digits and the closing zero. The mask keeps the reference to one byte, so
    // 261 becomes 05 and not three digits.
    char reference[3];
    snprintf(reference, sizeof reference, "%02X", mr & 0xFF);
    return std::string("079153485002020006") + reference + "0C91534810325476622152010000006221520100500000";
}

// Paths of the visible files, sorted.
std::vector<std::string> files_in(const std::string &directory)
{
    std::vector<std::string> paths;
    for (const std::string &name : visible_names(directory))
        paths.push_back(directory + "/" + name);
    // Directory entries come in no fixed order, so callers can compare lists only after this sort.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The file without its Received: line (the only one that depends on the clock).
std::string without_received(const std::string &file)
{
    // at stands on the line feed before the header and end on the one that closes it, so exactly
    // one is left: "a\nReceived: x\nb" becomes "a\nb". The header needs its closing line feed,
    // since substr throws when given npos.
    size_t at = file.find("\nReceived: ");
    if (at == std::string::npos)
        return file;
    size_t end = file.find('\n', at + 1);
    return file.substr(0, at) + file.substr(end);
}

// A simulated modem and the engine on it with incoming on, an event handler
// that records its arguments and a report directory.
struct receive_engine {
    // check is the beginning of the command by which passes() recognises a new look at the memory.
    // It depends on check_memory_method, so a test with another method passes another one.
    explicit receive_engine(const char *check = "AT+CPMS?") : check_command(check) {}
    // The destructor stops the engine and removes the directory, which must happen once, so
    // copying is ruled out.
    receive_engine(const receive_engine &) = delete;
    receive_engine &operator=(const receive_engine &) = delete;

    // The simulator starts first because its device path goes into the engine's options, and the
    // engine starts last, when the handler and the report directory exist. A failed ASSERT ends
    // only this method, not the test that called it.
    void start(const std::vector<std::string> &device_settings = {},
               const std::vector<std::string> &global = {})
    {
        ASSERT_TRUE(sim.start()) << sim.error();
        char pattern[] = "/tmp/cd2-receive-e2e.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work = pattern;
        options.dir = work;
        events = work + "/events";
        std::string handler = work + "/handler";
        // One line per event, its name and the file's path, so a doubled event shows as a doubled
        // line.
        ASSERT_TRUE(write_text_file(handler, "#!/bin/sh\necho \"$1 $2\" >> '" + events + "'\n"));
        chmod(handler.c_str(), 0755);
        report = work + "/report";
        mkdir(report.c_str(), 0755);
        options.devices[0].device = sim.device();
        options.devices[0].modem_disabled = false;
        options.devices[0].settings = {"incoming = yes", "delaytime = 1", "startsleeptime = 0",
                                       "read_timeout = 1"};
        for (const std::string &s : device_settings)
            options.devices[0].settings.push_back(s);
        options.global_settings = {"errorsleeptime = 1", "eventhandler = " + handler, "report = " + report};
        for (const std::string &s : global)
            options.global_settings.push_back(s);
        ASSERT_TRUE(engine.start(options)) << engine.error();
    }

    // This body runs before the members are destroyed, so the engine is stopped while the
    // simulator can still answer it. After a failure the directory stays for reading.
    ~receive_engine()
    {
        engine.signal(SIGTERM);
        engine.wait_exit(10000);
        if (!work.empty() && !::testing::Test::HasFailure()) {
            std::string command = "rm -rf '" + work + "'";
            if (system(command.c_str()) != 0)
                ADD_FAILURE() << "cannot remove " << work;
        }
    }

    // Sorted, because the events of several messages may come in any order. The position of a line
    // therefore says nothing about its time.
    std::vector<std::string> event_lines() const { return read_sorted_lines(events); }

    // Waits until the handler has examined its memory n more times.
    bool passes(int n, int timeout_ms)
    {
        // Counts from the moment of the call. With n = 2 the pass begun by the first command has
        // ended when the second arrives, so one whole pass lies in between. The tests use this to
        // show that something does not happen again.
        int start = sim.count_prefix(check_command);
        return poll_until([&] { return sim.count_prefix(check_command) >= start + n; }, timeout_ms);
    }

    // Declared before the engine and thus destroyed after it.
    modem_simulator sim;
    engine_options options;
    engine_run engine;
    std::string work, events, report;
    std::string check_command;
};

// Each test gets a fresh object with its own simulator and engine. Nothing runs until the test
// calls start, so it can change check_command before that. Tests that loop over methods make a
// receive_engine in each round instead.
struct ReceivePath : ::testing::Test, receive_engine {};

// Three ways of reading the memory must give the same files and events for the same six messages.
TEST(ReceivePathMethods, EveryKindOfMessageBecomesOneCompleteFile)
{
    struct {
        const char *method;
        const char *check_command;
    } methods[] = {{"1", "AT+CPMS?"}, {"31", "AT+CMGL="}, {"5", "AT+CMGL="}};
    for (const auto &m : methods) {
        SCOPED_TRACE(m.method);
        receive_engine run(m.check_command);
        modem_simulator &sim = run.sim;
        engine_run &engine = run.engine;
        const std::string &report = run.report;
        run.start({std::string("check_memory_method = ") + m.method});
        // The engine is already running, so the messages may be spread over several passes. The
        // checks below therefore do not rely on their order.
        for (const char *p : {GSM_PDU, UCS2_PDU, BINARY_PDU, ALPHANUMERIC_PDU, TURKISH_PDU})
            ASSERT_GT(sim.store("SM", 0, p), 0);
        ASSERT_GT(sim.store("SM", 0, report_pdu(5)), 0);
        // An empty store is not yet the end, since events may still be on their way. The wait for
        // six events covers that, and two further passes give a doubled message time to show.
        ASSERT_TRUE(poll_until([&] { return sim.stored_count() == 0; }, 20000)) << engine.log();
        ASSERT_TRUE(poll_until([&] { return run.event_lines().size() == 6; }, 10000)) << engine.log();
        ASSERT_TRUE(run.passes(2, 20000)) << engine.log();

        std::vector<std::string> received = files_in(engine.incoming());
        std::vector<std::string> reports = files_in(report);
        ASSERT_EQ(received.size(), 5u) << engine.log();
        ASSERT_EQ(reports.size(), 1u) << engine.log();
        std::vector<std::string> expected_events;
        // The expected events are built from the files found, so each file must have had exactly
        // one event that carries its own path.
        for (const std::string &f : received)
            expected_events.push_back("RECEIVED " + f);
        expected_events.push_back("REPORT " + reports[0]);
        std::sort(expected_events.begin(), expected_events.end());
        EXPECT_EQ(run.event_lines(), expected_events);

        std::vector<std::string> texts;
        for (const std::string &f : received)
            texts.push_back(without_received(read_text_file(f)));
        // The headers shared by the messages from the numeric sender. The alphanumeric one has
        // another From_TOA and is written out in full.
        const std::string common = "From_TOA: 91 international, ISDN/telephone\n"
                                   "From_SMSC: 358405202000\nSent: 26-12-25 10:00:00\n"
                                   "Subject: LTE1\nModem: LTE1\nIMSI: 244911234567890\n"
                                   "IMEI: 356938035643809\nReport: no\n";
        // The explicit sizes 16 and 5 are needed because the data holds zero bytes, where a plain
        // literal would end; the binary one would come out empty. The UCS2 text's Length: 8 counts
        // characters of two bytes each, so 16 bytes.
        std::vector<std::string> expected = {
            "From: 358401234567\n" + common + "Alphabet: ISO\nLength: 11\n\nHello world",
            "From: 358401234567\n" + common + "Alphabet: UCS2\nLength: 8\n\n" +
                std::string("\x04\x1F\x04\x40\x04\x38\x04\x32\x04\x35\x04\x42\x00\x20\x20\xAC", 16),
            "From: 358401234567\n" + common + "Alphabet: binary\nLength: 5\n\n" +
                std::string("\x00\x01\x02\xFF\x41", 5),
            "From: Operator\nFrom_TOA: D0 alphanumeric, unknown\nFrom_SMSC: 358405202000\n"
            "Sent: 26-12-25 10:00:00\nSubject: LTE1\nModem: LTE1\nIMSI: 244911234567890\n"
            "IMEI: 356938035643809\nReport: no\nAlphabet: ISO\nLength: 12\n\nYour balance",
            "From: 358401234567\n" + common +
                "Alphabet: UTF-8\nUDH-DATA: 03 25 01 01\nUDH-Type: Length=3, [25]National "
                "Language Locking Shift\nLength: 7\nLanguage: Turkish (1)\n"
                "Language_ext:  (-1)\n\nMerhaba",
        };
        // The file names do not tell which message is which, so each text is looked for among all
        // files. Five files and five different texts leave no room for a stray one.
        for (const std::string &e : expected)
            EXPECT_NE(std::find(texts.begin(), texts.end(), e), texts.end())
                << "missing:\n"
                << e << "\n--- among the first:\n"
                << texts[0];
        std::string report_file = read_text_file(reports[0]);
        // rfind with position 0 looks at the very beginning only, so the header must be the first
        // line.
        EXPECT_EQ(report_file.rfind("From: 358401234567\n", 0), 0u) << report_file;
        EXPECT_NE(report_file.find("\nAlphabet: ISO\n"), std::string::npos) << report_file;
        EXPECT_NE(report_file.find("Message_id: 5"), std::string::npos) << report_file;
    }
}

// The reference under which the message was sent must come back in the report. The test reads it
// from the sent file and builds the report with it.
TEST_F(ReceivePath, ReportOfASentMessageNamesItsMessageId)
{
    start({"report = yes"});
    ASSERT_TRUE(engine.put_outgoing("note", "To: 358401234567\nReport: yes\n\nPlease confirm\n"));
    std::string sent = engine.sent() + "/note";
    ASSERT_TRUE(poll_until([&] { return path_exists(sent); }, 30000)) << engine.log();
    std::string file = read_text_file(sent);
    size_t at = file.find("Message_id: ");
    ASSERT_NE(at, std::string::npos) << file;
    // 12 is the length of "Message_id: "; atoi stops at the line feed after the number.
    int id = atoi(file.c_str() + at + 12);
    // The report can be stored only now, because its reference is not known before the message is
    // sent.
    ASSERT_GT(sim.store("SM", 0, report_pdu(id)), 0);
    ASSERT_TRUE(poll_until([&] { return files_in(report).size() == 1; }, 20000)) << engine.log();
    std::string report_file = read_text_file(files_in(report)[0]);
    EXPECT_NE(report_file.find("Message_id: " + std::to_string(id) + "\n"), std::string::npos) << report_file;
    // The body's last line, like every written body's, has no line feed after it.
    const std::string last = "\nStatus: 0,Ok,short message received by the SME";
    // Compared at the end of the file, not searched for, so a line feed after the text would fail.
    // The size is tested first because the subtraction would wrap around on a shorter file.
    EXPECT_TRUE(report_file.size() > last.size() &&
                report_file.compare(report_file.size() - last.size(), last.size(), last) == 0)
        << report_file;
    EXPECT_GE(engine.wait_for_log(
                  "SMS received \\(report, Message_id: " + std::to_string(id) + ", Status: 0,", 10000),
              0);
    // The sent message had its SENT event first.
    ASSERT_TRUE(poll_until([&] { return event_lines().size() == 2; }, 10000));
    // The report comes first because the lines are sorted by letter, not by time.
    EXPECT_EQ(event_lines()[0], "REPORT " + files_in(report)[0]);
    EXPECT_EQ(event_lines()[1], "SENT " + sent);
    EXPECT_TRUE(poll_until([&] { return sim.stored_count() == 0; }, 10000));
}

// The store is never emptied here, so the engine itself must remember what it has written. Further
// passes over the same two messages may add no file, event or delete command.
TEST_F(ReceivePath, KeptMessagesStayOnTheModemAndAreWrittenOnce)
{
    start({"keep_messages = yes"});
    sim.store("SM", 0, GSM_PDU);
    sim.store("SM", 0, OLD_PDU);
    ASSERT_TRUE(poll_until([&] { return files_in(engine.incoming()).size() == 2; }, 20000)) << engine.log();
    ASSERT_TRUE(passes(3, 20000)) << engine.log();
    EXPECT_EQ(files_in(engine.incoming()).size(), 2u);
    EXPECT_EQ(sim.stored_count(), 2);
    EXPECT_EQ(sim.count_prefix("AT+CMGD="), 0);
    EXPECT_EQ(event_lines().size(), 2u);
    // Nothing new: the handler idles between its passes instead of spinning.
    EXPECT_LT(engine.count_log("Message 1 was written before"), 20);
}

// A message may be deleted only once its file exists. While the file cannot be made, the message
// must stay on the modem without an event, and it must arrive once as soon as the directory is
// back.
TEST_F(ReceivePath, FullDiskKeepsTheMessageUntilItCanBeWritten)
{
    start();
    // One pass first, so that the engine has started with the directory in place before it is
    // taken away.
    ASSERT_TRUE(passes(1, 20000)) << engine.log();
    // Root writes anywhere: a regular file in the directory's place is what
    // refuses the file here, as a full disk would.
    ASSERT_EQ(rmdir(engine.incoming().c_str()), 0);
    ASSERT_TRUE(write_text_file(engine.incoming(), "in the way\n"));
    sim.store("SM", 0, GSM_PDU);
    ASSERT_GE(engine.wait_for_log("Cannot create file " + engine.incoming() + "/LTE1\\.", 20000), 0)
        << engine.log();
    // Two more passes show that later tries do not delete the unwritten message either.
    ASSERT_TRUE(passes(2, 20000));
    EXPECT_EQ(sim.stored_count(), 1);
    EXPECT_EQ(sim.count_prefix("AT+CMGD="), 0);
    // The handler's first run creates this file, so its absence means that no event was given.
    EXPECT_FALSE(path_exists(events));

    ASSERT_EQ(unlink(engine.incoming().c_str()), 0);
    ASSERT_EQ(mkdir(engine.incoming().c_str(), 0755), 0);
    ASSERT_TRUE(poll_until([&] { return sim.stored_count() == 0; }, 20000)) << engine.log();
    ASSERT_TRUE(passes(1, 20000));
    std::vector<std::string> files = files_in(engine.incoming());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(read_text_file(files[0]).find("\n\nHello world"), std::string::npos);
    // One event, in spite of the several tries that failed before.
    EXPECT_EQ(event_lines(), std::vector<std::string>({"RECEIVED " + files[0]}));
}

// The file is written although the delete is refused, so the same message is met again on later
// passes. It must be recognised there and not written a second time.
TEST(ReceivePathMethods, RefusedDeletionWritesTheMessageOnce)
{
    for (const char *method : {"1", "41"}) {
        SCOPED_TRACE(method);
        // The first character is enough to tell the methods apart: "1" is followed by AT+CPMS?,
        // while "41" begins with 4 and uses the listing command.
        receive_engine run(method[0] == '1' ? "AT+CPMS?" : "AT+CMGL=");
        modem_simulator &sim = run.sim;
        engine_run &engine = run.engine;
        run.start({std::string("check_memory_method = ") + method});
        int slot = sim.store("SM", 0, GSM_PDU);
        // In place of the command: the modem really keeps the message.
        std::string command = "AT+CMGD=" + std::to_string(slot);
        ASSERT_TRUE(sim.ok("answer " + command + " \\r\\nERROR\\r\\n"));
        // Four refused deletes show that the engine has come back to the message several times, so
        // a single file is not just the state after the first pass.
        ASSERT_TRUE(poll_until([&] { return sim.count_prefix(command) >= 4; }, 30000)) << engine.log();
        EXPECT_EQ(files_in(engine.incoming()).size(), 1u) << engine.log();
        EXPECT_EQ(sim.stored_count(), 1);
        // Without a text the command takes the prepared answer away, and the next delete empties
        // the slot.
        ASSERT_TRUE(sim.ok("answer " + command));
        ASSERT_TRUE(poll_until([&] { return sim.stored_count() == 0; }, 20000)) << engine.log();
        ASSERT_TRUE(run.passes(1, 20000));
        EXPECT_EQ(files_in(engine.incoming()).size(), 1u);
        EXPECT_EQ(run.event_lines().size(), 1u);
    }
}

// A read that garbles the PDU once may be a passing fault: the slot is read
// again on later passes, and only a slot that stays unusable is left for good.
TEST_F(ReceivePath, AGarbledReadIsTriedAgainAndOnlyThenLeftOnTheModem)
{
    start();
    ASSERT_TRUE(passes(1, 20000)) << engine.log();
    // The answer with a PDU that is not hex, or shorter than its header says.
    auto garbled = [](int slot, std::string pdu, const char *times) {
        // The blank inside the answer is written as \x20 because blanks separate the fault's
        // words. The $ ends the match, so slot 1 does not match 10 as well. times=1 spoils a
        // single read, while the 0 used for slot 2 goes on without end.
        return "text:\\r\\n+CMGR:\\x200,,29\\r\\n" + pdu + "\\r\\n\\r\\nOK\\r\\n match=^AT\\+CMGR=" +
               std::to_string(slot) + "$ times=" + times;
    };
    std::string not_hex = GSM_PDU;
    // Z is no hex digit, so one character makes the whole PDU unusable while its length stays
    // right.
    not_hex[40] = 'Z';
    ASSERT_TRUE(sim.fault(garbled(1, not_hex, "1")));
    ASSERT_TRUE(sim.fault(garbled(2, std::string(GSM_PDU).substr(0, 60), "0")));
    // The faults are set before the messages are stored, or the engine could read them
    // undisturbed. They name slots 1 and 2, so the store must hand out exactly those.
    ASSERT_EQ(sim.store("SM", 0, GSM_PDU), 1);
    ASSERT_EQ(sim.store("SM", 0, OLD_PDU), 2);
    ASSERT_TRUE(poll_until([&] { return files_in(engine.incoming()).size() == 1; }, 20000)) << engine.log();
    EXPECT_NE(read_text_file(files_in(engine.incoming())[0]).find("\n\nHello world"), std::string::npos);
    ASSERT_GE(engine.wait_for_log(",3, LTE1: Message 2 gives no usable answer .* skipped until the next start",
                                  30000),
              0)
        << engine.log();
    // At least 2 reads prove that the slot was tried again. The number is then frozen: two more
    // passes after the engine gave up must not raise it.
    int reads = sim.count_command("AT+CMGR=2");
    EXPECT_GE(reads, 2);
    ASSERT_TRUE(passes(2, 20000));
    EXPECT_EQ(sim.count_command("AT+CMGR=2"), reads) << engine.log();
    // Message 1 was deleted after its good read, and the unusable one in slot 2 stays on the
    // modem.
    EXPECT_EQ(sim.stored_count(), 1);
    EXPECT_EQ(files_in(engine.incoming()).size(), 1u);
}

TEST_F(ReceivePath, GarbledListingLosesNothing)
{
    // This method examines the memory with the listing command, and passes() must count that one,
    // so it is set before the first call.
    check_command = "AT+CMGL=";
    start({"check_memory_method = 31"});
    ASSERT_TRUE(passes(1, 20000)) << engine.log();
    // The first listing arrives with its second entry cut short.
    std::string listing = std::string("\\r\\n+CMGL: 1,0,,29\\r\\n") + GSM_PDU +
                          "\\r\\n+CMGL: 2,0,,26\\r\\n07915348500202\\r\\n\\r\\nOK\\r\\n";
    // Blanks as escapes: the fault's words are split at blanks.
    for (size_t at; (at = listing.find(' ')) != std::string::npos;)
        listing.replace(at, 1, "\\x20");
    // The replaced answer holds a whole entry for message 1 and a shortened one for message 2. The
    // second must be fetched by a read of its own, and neither may be deleted unread.
    ASSERT_TRUE(sim.fault("text:" + listing + " match=^AT\\+CMGL"));
    sim.store("SM", 0, GSM_PDU);
    sim.store("SM", 0, OLD_PDU);
    ASSERT_TRUE(poll_until([&] { return sim.stored_count() == 0; }, 20000)) << engine.log();
    ASSERT_TRUE(passes(1, 20000));
    std::vector<std::string> files = files_in(engine.incoming());
    ASSERT_EQ(files.size(), 2u) << engine.log();
    int old_one = 0;
    for (const std::string &f : files) {
        std::string text = read_text_file(f);
        // The shortened PDU must not have been written out as a broken message.
        EXPECT_EQ(text.find("Error:"), std::string::npos) << text;
        // The comparison adds 0 or 1, so the sum counts the files with the second message. Exactly
        // 1 rules out both a loss and a double.
        old_one += text.find("\n\nOld one") != std::string::npos;
    }
    EXPECT_EQ(old_one, 1);
    // By now this has happened, so a short timeout is enough. It proves that the shortened entry
    // was noticed and that the test did not pass on undisturbed listings.
    EXPECT_GE(engine.wait_for_log("CMGL PDU read failed with message 2, using CMGR\\.", 1000), 0);
}

}   // namespace
