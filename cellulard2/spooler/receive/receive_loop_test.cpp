// The receive loop against the simulated modem: every method end to end in
// one process, memories, deletion timing and the faults that must neither
// lose nor duplicate a message.
#include "spooler/receive/receive_loop.h"

#include <algorithm>
#include <sys/stat.h>

#include "foundation/sys.h"
#include "spooler/receive/receive_test_support.h"
#include "support/deliver_pdu.h"

namespace {

const char *const GSM_PDU = "0791534850020200040C915348103254760000622152010000000BC8329BFD06DDDF723619";
const char *const OLD_PDU = "0791534850020200040C91534830333333000062214290000000074F3619F4769701";
const char *const REPORT_PDU = "079153485002020006050C91534810325476622152010000006221520100500000";
// A DELIVER whose user data stops short: the decoder cannot read it.
const char *const CUT_PDU = "0791534850020200040C915348103254760000622152010000000BC832";

class ReceiveLoop : public ReceiveTest {
protected:
    void SetUp() override
    {
        ReceiveTest::SetUp();
        report = dir + "/report";
        mkdir(report.c_str(), 0755);
        copy_text(global_settings.report, PATH_TEXT, report.c_str());
        events = dir + "/events";
        std::string handler = dir + "/handler";
        std::ofstream(handler) << "#!/bin/sh\necho \"$1 $2\" >> '" << events << "'\n";
        chmod(handler.c_str(), 0755);
        copy_text(global_settings.eventhandler, PATH_TEXT, handler.c_str());
    }

    int receive(int only_one = 0) { return receivesms(&quick, only_one); }

    std::vector<std::string> event_lines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(read_file(events));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Index of the first and last command matching the ERE (-1 when none).
    std::pair<int, int> command_span(const std::string &pattern) const
    {
        std::vector<std::string> all = sim.commands();
        regex_t re;
        regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
        int first = -1, last = -1;
        for (size_t i = 0; i < all.size(); i++)
            if (regexec(&re, all[i].c_str(), 0, nullptr, 0) == 0) {
                if (first < 0)
                    first = (int)i;
                last = (int)i;
            }
        regfree(&re);
        return {first, last};
    }

    int quick = 0;
    std::string report, events;
};

TEST_F(ReceiveLoop, EveryMethodWritesEachMessageOnceAndEmptiesTheStore)
{
    struct {
        int method;
        bool deletes_after_pass;
    } cases[] = {{0, false}, {1, false},  {2, false}, {3, false},
                 {4, true},  {31, false}, {41, true}, {5, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        use_method(c.method);
        quick = 0;
        sys_unlink_quietly(events.c_str());
        for (const std::string &f : files_in(incoming))
            sys_unlink_quietly(f.c_str());
        for (const std::string &f : files_in(report))
            sys_unlink_quietly(f.c_str());
        for (const char *p : {GSM_PDU, REPORT_PDU, OLD_PDU})
            ASSERT_GT(sim.store("SM", 0, p), 0);
        size_t from = sim.commands().size();
        size_t log_from = log_text().size();

        EXPECT_EQ(receive(), 1) << log_text();
        EXPECT_EQ(quick, 1);
        EXPECT_EQ(files_in(incoming).size(), 2u);
        ASSERT_EQ(files_in(report).size(), 1u);
        EXPECT_EQ(stored_count(), 0);
        std::vector<std::string> lines = event_lines();
        std::sort(lines.begin(), lines.end());
        std::vector<std::string> incoming_files = files_in(incoming);
        std::sort(incoming_files.begin(), incoming_files.end());
        EXPECT_EQ(lines,
                  std::vector<std::string>({"RECEIVED " + incoming_files[0], "RECEIVED " + incoming_files[1],
                                            "REPORT " + files_in(report)[0]}));
        std::string log = log_text().substr(log_from);
        size_t first_delete = log.find("Deleting message");
        size_t last_write = log.rfind("Wrote an incoming message file");
        ASSERT_NE(first_delete, std::string::npos);
        EXPECT_EQ(first_delete > last_write, c.deletes_after_pass);
        std::vector<std::string> all = sim.commands();
        all.erase(all.begin(), all.begin() + (long)from);
        // The listing methods take the PDUs from the listing: no single reads.
        if (c.method == 5 || c.method == 31 || c.method == 41) {
            EXPECT_EQ(std::count_if(all.begin(), all.end(),
                                    [](const std::string &s) { return s.rfind("AT+CMGR=", 0) == 0; }),
                      0);
        }
    }
    EXPECT_EQ(device_stats[0].received, 24);
}

TEST_F(ReceiveLoop, CopiesGoWhereTheSettingsSay)
{
    std::string copies = dir + "/copies", report_copies = dir + "/report-copies";
    mkdir(copies.c_str(), 0755);
    mkdir(report_copies.c_str(), 0755);
    copy_text(global_settings.incoming_copy, PATH_TEXT, copies.c_str());
    struct {
        const char *report_copy;
        std::string report_lands_in;
    } cases[] = {{"", copies}, {"set", report_copies}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.report_copy);
        copy_text(global_settings.report_copy, PATH_TEXT, c.report_copy[0] ? report_copies.c_str() : "");
        for (const std::string &d : {copies, report_copies, incoming, report})
            for (const std::string &f : files_in(d))
                sys_unlink_quietly(f.c_str());
        sim.store("SM", 0, GSM_PDU);
        sim.store("SM", 0, REPORT_PDU);
        EXPECT_EQ(receive(), 1);
        std::vector<std::string> reports = files_in(report);
        ASSERT_EQ(reports.size(), 1u);
        size_t expected_copies = c.report_lands_in == copies ? 2 : 1;
        EXPECT_EQ(files_in(copies).size(), expected_copies);
        ASSERT_EQ(files_in(c.report_lands_in).size(), c.report_lands_in == copies ? 2u : 1u);
        bool report_copied = false;
        for (const std::string &f : files_in(c.report_lands_in))
            report_copied = report_copied || read_file(f) == read_file(reports[0]);
        EXPECT_TRUE(report_copied);
        // Copies are named after the modem.
        for (const std::string &f : files_in(copies))
            EXPECT_NE(f.find("/LTE1"), std::string::npos) << f;
    }
}

TEST_F(ReceiveLoop, UnwritableIncomingKeepsTheMessageOnTheModem)
{
    // Root ignores permissions: a regular file in the directory's place stands for a full disk.
    std::string blocked = dir + "/blocked";
    std::ofstream(blocked) << "not a directory\n";
    copy_text(global_settings.incoming, PATH_TEXT, blocked.c_str());
    for (int method : {1, 41, 5}) {
        SCOPED_TRACE(method);
        use_method(method);
        sim.store("SM", 0, GSM_PDU);
        receive();
        EXPECT_EQ(stored_count(), 1);
        EXPECT_TRUE(commands_matching("^AT\\+CMGD=[0-9]").empty());
        EXPECT_FALSE(access(events.c_str(), F_OK) == 0) << "an event without a file";
        EXPECT_EQ(device_stats[0].received, 0);
        ASSERT_TRUE(sim.ok("store_clear"));
    }
    sim.store("SM", 0, GSM_PDU);
    copy_text(global_settings.incoming, PATH_TEXT, incoming.c_str());
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(files_in(incoming).size(), 1u);
    EXPECT_EQ(stored_count(), 0);
}

TEST_F(ReceiveLoop, APartLeavesTheModemOnlyOnceItIsInTheStorage)
{
    std::string blocked = dir + "/blocked";
    std::ofstream(blocked) << "not a directory\n";
    copy_text(global_settings.saved, PATH_TEXT, blocked.c_str());
    deliver_spec part;
    part.udh = concat_udh(0x2A, 2, 1);
    part.text = "First half ";
    sim.store("SM", 0, deliver_pdu(part));
    receive();
    EXPECT_EQ(stored_count(), 1);
    EXPECT_TRUE(commands_matching("^AT\\+CMGD=[0-9]").empty());

    std::string saved = dir + "/saved";
    mkdir(saved.c_str(), 0755);
    copy_text(global_settings.saved, PATH_TEXT, saved.c_str());
    receive();
    EXPECT_EQ(stored_count(), 0);
    EXPECT_EQ(read_file(saved + "/LTE1-concatenated"), "05 00 03 2A 02 01 " + deliver_pdu(part) + "\n");
    EXPECT_TRUE(files_in(incoming).empty());
    EXPECT_FALSE(access(events.c_str(), F_OK) == 0) << "an event for a part";
}

TEST_F(ReceiveLoop, RefusedDeletionNeverWritesTheMessageTwice)
{
    for (int method : {1, 41}) {
        SCOPED_TRACE(method);
        use_method(method);
        for (const std::string &f : files_in(incoming))
            sys_unlink_quietly(f.c_str());
        int slot = sim.store("SM", 0, GSM_PDU);
        // An answer in place of the command: the modem really keeps the message.
        std::string command = "AT+CMGD=" + std::to_string(slot);
        answer(command, "\\r\\nERROR\\r\\n");
        EXPECT_EQ(receive(), 1);
        EXPECT_EQ(receive(), 0);   // nothing new
        EXPECT_EQ(files_in(incoming).size(), 1u);
        EXPECT_EQ(stored_count(), 1);
        EXPECT_NE(log_text().find("was written before, not writing it again"), std::string::npos);
        ASSERT_TRUE(sim.ok("answer " + command));
        receive();
        EXPECT_EQ(stored_count(), 0);
        EXPECT_EQ(files_in(incoming).size(), 1u);
    }
}

TEST_F(ReceiveLoop, KeptMessagesStayAndAreWrittenOnce)
{
    current_device().keep_messages = 1;
    sim.store("SM", 0, GSM_PDU);
    sim.store("SM", 0, OLD_PDU);
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(files_in(incoming).size(), 2u);
    EXPECT_EQ(stored_count(), 2);
    EXPECT_TRUE(commands_matching("^AT\\+CMGD=").empty());
}

TEST_F(ReceiveLoop, UndecodableMessagesDoNotFillTheMemory)
{
    for (int method : {5, 31}) {
        SCOPED_TRACE(method);
        use_method(method);
        for (const std::string &f : files_in(incoming))
            sys_unlink_quietly(f.c_str());
        sim.store("SM", 0, GSM_PDU);
        sim.store("SM", 0, CUT_PDU);
        EXPECT_EQ(receive(), 1);
        EXPECT_EQ(stored_count(), 0);
        std::vector<std::string> files = files_in(incoming);
        ASSERT_EQ(files.size(), 2u);
        int errors = 0;
        for (const std::string &f : files)
            errors += read_file(f).rfind("Error: Cannot decode PDU", 0) == 0;
        EXPECT_EQ(errors, 1);
    }
}

TEST_F(ReceiveLoop, FullDeletionListIsDeletedBeforeItOverflows)
{
    use_method(41);
    ASSERT_TRUE(sim.set("mem_total", "400"));
    for (int i = 0; i < 300; i++)
        sim.store("SM", 0, i % 2 ? GSM_PDU : OLD_PDU);
    // The read list takes what fits; the second call reads the rest.
    EXPECT_EQ(receive(), 1);
    receive();
    EXPECT_EQ(stored_count(), 0);
    EXPECT_EQ(files_in(incoming).size(), 300u);
}

TEST_F(ReceiveLoop, TwoMemoriesAreReadAndThePrimaryIsSelectedAgain)
{
    device_settings_record &dev = current_device();
    copy_text(dev.primary_memory, sizeof dev.primary_memory, "SM");
    copy_text(dev.secondary_memory, sizeof dev.secondary_memory, "ME");
    use_method(3);
    sim.store("SM", 0, GSM_PDU);
    sim.store("ME", 0, OLD_PDU);
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(files_in(incoming).size(), 2u);
    EXPECT_EQ(commands_matching("^AT\\+CPMS="),
              std::vector<std::string>({"AT+CPMS=\"ME\"", "AT+CPMS=\"SM\""}));
    EXPECT_EQ(stored_count("SM") + stored_count("ME"), 0);

    // only_one: one message of the current memory, no memory change.
    sim.store("SM", 0, GSM_PDU);
    sim.store("SM", 0, OLD_PDU);
    size_t changes = commands_matching("^AT\\+CPMS=").size();
    EXPECT_EQ(receive(1), 1);
    EXPECT_EQ(stored_count("SM"), 1);
    EXPECT_EQ(commands_matching("^AT\\+CPMS=").size(), changes);

    copy_text(dev.secondary_memory, sizeof dev.secondary_memory, "SM,SM");
    receive();
    EXPECT_EQ(commands_matching("^AT\\+CPMS=").back(), "AT+CPMS=\"SM\"");
    EXPECT_EQ(commands_matching("^AT\\+CPMS=\"SM\",\"SM\"$").size(), 1u);

    answer("AT+CPMS=\"SM\",\"SM\"", "\\r\\nERROR\\r\\n");
    EXPECT_EQ(receive(), -1);
    EXPECT_NE(log_text().find("The modem said ERROR while trying to change memory to SM,SM"),
              std::string::npos);
}

// A memory change the modem never confirmed leaves the memory read before
// selected: reading it again as the other memory would write its messages twice.
TEST_F(ReceiveLoop, UnansweredMemoryChangeEndsTheCall)
{
    device_settings_record &dev = current_device();
    copy_text(dev.primary_memory, sizeof dev.primary_memory, "SM");
    copy_text(dev.secondary_memory, sizeof dev.secondary_memory, "ME");
    dev.keep_messages = 1;
    sim.store("SM", 0, GSM_PDU);
    ASSERT_TRUE(sim.fault("silence match=^AT\\+CPMS=\"ME\""));
    EXPECT_EQ(receive(), -1);
    EXPECT_EQ(files_in(incoming).size(), 1u);
    EXPECT_NE(log_text().find("The modem did not answer while trying to change memory to ME"),
              std::string::npos);
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(files_in(incoming).size(), 1u);
}

// Only a refused change returns at once; a change without answer ends the
// call as every other return does: its time counted, its trouble lines out.
TEST_F(ReceiveLoop, UnansweredMemoryChangeCountsTheTimeAndFlushesTheStep)
{
    device_settings_record &dev = current_device();
    copy_text(dev.primary_memory, sizeof dev.primary_memory, "SM");
    copy_text(dev.secondary_memory, sizeof dev.secondary_memory, "ME");
    close_log();
    global_settings.smart_logging = 1;
    open_log(log_path.c_str(), LOG_DAEMON, 7);
    ASSERT_TRUE(sim.fault("silence match=^AT\\+CPMS=\"ME\""));
    int before = device_stats[process_id].receive_time;
    EXPECT_EQ(receive(), -1);
    // The silence alone lasts the read time-out of one second.
    EXPECT_GE(device_stats[process_id].receive_time - before, 1);
    EXPECT_NE(read_file(log_path + ".trouble").find("did not answer while trying to change memory to ME"),
              std::string::npos);
    global_settings.smart_logging = 0;
}

TEST_F(ReceiveLoop, ErrorOnTheLastScannedSlotSwitchesToNumberingFromZero)
{
    use_method(1);
    answer("AT+CPMS?", "\\r\\n+CPMS: SM,1,10,SM,1,10\\r\\n\\r\\nOK\\r\\n");
    answer("AT+CMGR=10", "\\r\\n+CMS ERROR: 321\\r\\n");
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(handler_state.memory_start, 0);   // the setting stays as read
    EXPECT_EQ(current_device().memory_start, -1);
    EXPECT_NE(log_text().find("Got an error when trying to read the last memory slot 10."),
              std::string::npos);
    EXPECT_NE(log_text().find("No SMS received (reading interrupted)"), std::string::npos);
    std::vector<std::string> reads = commands_matching("^AT\\+CMGR=");
    EXPECT_EQ(reads.front(), "AT+CMGR=1");
    EXPECT_EQ(reads.back(), "AT+CMGR=10");
    // The next call scans from slot 0.
    receive();
    EXPECT_EQ(commands_matching("^AT\\+CMGR=")[reads.size()], "AT+CMGR=0");
}

TEST_F(ReceiveLoop, SilentModemEndsThePassAndAsksForAnInitialisation)
{
    quick = 1;
    sim.store("SM", 0, GSM_PDU);
    ASSERT_TRUE(sim.fault("silence match=^AT\\+CMGR"));
    EXPECT_EQ(receive(), 0);
    EXPECT_EQ(quick, 0);
    EXPECT_EQ(stored_count(), 1);
    EXPECT_TRUE(files_in(incoming).empty());
}

TEST_F(ReceiveLoop, TerminationBeforeTheCallReadsNothing)
{
    sim.store("SM", 0, GSM_PDU);
    terminate = 1;
    EXPECT_EQ(receive(), 0);
    terminate = 0;
    EXPECT_TRUE(commands_matching("^AT\\+C").empty());
}

TEST_F(ReceiveLoop, TestFileMessageIsWrittenWithoutTheModem)
{
    device_settings_record &dev = current_device();
    dev.modem_disabled = 1;
    std::string file = dir + "/message";
    copy_text(dev.pdu_from_file, PATH_TEXT, file.c_str());
    std::ofstream(file) << "PDU: " << GSM_PDU << "\n";
    size_t commands = sim.commands().size();
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(files_in(incoming).size(), 1u);
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    EXPECT_EQ(sim.commands().size(), commands) << "the modem was asked";
    EXPECT_EQ(event_lines().size(), 1u);
}

}   // namespace

TEST_F(ReceiveLoop, ARestartOnlyDeletesWhatItsPredecessorWrote)
{
    struct {
        const char *what;
        bool pending;          // the record names the file that was being written
        const char *file_as;   // the name it had at the kill (after the name): none, its own, its preview's
        size_t new_files;
        bool on_modem = true;   // false: the deletion went through, the kill came before the record heard of it
    } rows[] = {
        {"written and recorded, killed before the deletion", false, nullptr, 0},
        {"killed after its file appeared", true, "", 0},
        {"killed after its preview renamed it", true, "-Hello_worl", 0},
        {"killed before its file appeared", true, nullptr, 1},
        // Another message now stands behind the empty slot, so the pass reads it.
        {"deleted, killed before the record was told", false, nullptr, 1, false},
    };
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh incoming directory holding the record a killed handler left.
        std::string before = dir + "/incoming" + std::to_string(++n);
        mkdir(before.c_str(), 0755);
        copy_text(global_settings.incoming, PATH_TEXT, before.c_str());
        int slot = sim.store("SM", 0, GSM_PDU);
        if (!r.on_modem) {
            sim.store("SM", 0, OLD_PDU);
            char answer[64];
            ASSERT_EQ(modem_exchange(("AT+CMGD=" + std::to_string(slot) + "\r").c_str(), answer, sizeof answer,
                                     TIMEOUT_CMGD, OK_OR_ERROR)
                          .outcome,
                      ANSWER_OK);
        }
        std::string key = "0:" + std::to_string(slot) + ":" + GSM_PDU;
        std::string written = before + "/LTE1.abcdef";
        if (r.file_as)
            std::ofstream(written + r.file_as) << "From: 358401234567\n\nHello world\n";
        std::string line = r.pending ? "?\t" + written + "\t" + key : key;
        std::ofstream(before + "/" WRITTEN_RECORD_PREFIX "LTE1") << line << "\n";
        size_t files = files_in(before).size();
        receive();
        EXPECT_EQ(stored_count(), 0) << log_text();
        EXPECT_EQ(files_in(before).size(), files + r.new_files) << log_text();
        // Nothing is left to delete: the record is gone with the message.
        EXPECT_NE(access((before + "/" WRITTEN_RECORD_PREFIX "LTE1").c_str(), F_OK), 0) << log_text();
    }
}
