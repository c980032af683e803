// Result block and disposition of a finished message file, on real spool
// directories with a real event handler.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "spooler/spooler_test_support.h"
#include "spooler/msgfiles/language.h"
#include "spooler/send/send_part.h"
#include "spooler/send/send_result.h"
#include "support/seccomp.h"

namespace {

// Gives a test a spool queue, an event handler script that records how it was called, and one
// heap-allocated request to fill in. A test queues a file, sets the request's result and calls
// finish_message_file, then looks at the directories, the log and the events file.
class SendResult : public HandlerTestBase {
protected:
    void SetUp() override
    {
        HandlerTestBase::SetUp();
        reset_language();
        strcpy(global_settings.shell, "/bin/sh");
        // Timestamps shrink to the bare year, so a whole result block can be compared as one exact
        // string.
        strcpy(global_settings.datetime, "%Y");
        queue = dir + "/checked";
        mkdir(queue.c_str(), 0755);
        std::string handler = dir + "/event.sh";
        // The script writes its arguments in brackets on one line, then "present" if the path in
        // its second argument exists at that moment. This shows whether a move or deletion came
        // before or after the event.
        write_file(handler, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"" + dir +
                                "/events\"\necho >> \"" + dir +
                                "/events\"\n"
                                "[ -e \"$2\" ] && echo present >> \"" +
                                dir + "/events\"\nexit 0\n");
        chmod(handler.c_str(), 0755);
        strcpy(global_settings.eventhandler, handler.c_str());
        request = new send_request();
        request->header.alphabet = -1;
        // With report at 0 the block has no Message_id line even when ids are set; a test that
        // wants the line sets it to 1.
        request->header.report = 0;
        strcpy(request->header.to, "358401234567");
        strcpy(modem_link_state.imsi, "244123456789012");
        // This value does not count as a known identity, so the expected blocks below have an IMSI
        // line but no IMEI line.
        strcpy(modem_link_state.imei, "ERROR");
    }

    void TearDown() override
    {
        // The PDU lines are separate heap text that deleting the request does not release, and the
        // pointer can be read only while the request still exists.
        free(request->pdu_lines);
        delete request;
        HandlerTestBase::TearDown();
    }

    // A queued, locked message file.
    std::string queued(const std::string &name, const std::string &content)
    {
        std::string path = queue + "/" + name;
        write_file(path, content);
        // finish_message_file ends by unlocking the file, so a lock must be there for the tests to
        // see it go.
        write_file(path + ".LOCK", "1 LTE1\n");
        strcpy(request->path, path.c_str());
        return path;
    }

    // Names come in directory order, unsorted, and those starting with a dot are skipped. A
    // directory that cannot be opened gives an empty list, the same as an empty one.
    static std::vector<std::string> listing(const std::string &d)
    {
        std::vector<std::string> names;
        DIR *dp = opendir(d.c_str());
        if (!dp)
            return names;
        while (dirent *e = readdir(dp))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(dp);
        return names;
    }

    std::string queue;
    send_request *request = nullptr;
};

}   // namespace

TEST_F(SendResult, BlockOrderForSentAndFailedFiles)
{
    strcpy(device_settings[0].number, "+358400000001");
    request->header.report = 1;
    strcpy(request->message_ids, "12");
    // Starting the send now makes the elapsed time 0 seconds in the expected block.
    request->send_start_time = time(nullptr);
    std::string year = std::to_string(1900 + [] {
        time_t t = time(nullptr);
        return localtime(&t)->tm_year;
    }());

    // The description is still empty here, so its line is missing between Number and Sent.
    EXPECT_EQ(build_result_block(*request, 1), "Modem: LTE1\nNumber: +358400000001\nSent: " + year +
                                                   "\nSending_time: 0\n"
                                                   "Message_id: 12\nIMSI: 244123456789012\n");

    strcpy(request->fail_reason, "No destination");
    strcpy(device_settings[0].description, "roof");
    // The message ids are still set from the first half, but a failed block leaves them out along
    // with both sending times. The failure reason and time come after the identity lines.
    EXPECT_EQ(build_result_block(*request, 0),
              "Modem: LTE1\nNumber: +358400000001\nDescription: roof\nIMSI: 244123456789012\n"
              "Fail_reason: No destination\nFailed: " +
                  year + "\n");
}

TEST_F(SendResult, SentFileMovesWithItsBlockAndTheEventSeesItsNewPath)
{
    std::string sent = dir + "/sent";
    mkdir(sent.c_str(), 0755);
    strcpy(global_settings.sent, sent.c_str());
    // Keeping the name lets the test open the moved file by the name it was queued under.
    global_settings.keep_filename = 1;
    std::string path = queued("msg1", "To: 358401234567\n\nHello\n");
    request->result = 1;
    strcpy(request->message_ids, "7");

    finish_message_file(*request);

    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(path + ".LOCK"));
    std::string moved = read_file(sent + "/msg1");
    // Position 0 proves that the block follows the file's own header line directly, with nothing
    // written ahead of it.
    EXPECT_EQ(moved.find("To: 358401234567\nModem: LTE1\nSent: "), 0u) << moved;
    EXPECT_NE(moved.find("\n\nHello\n"), std::string::npos) << moved;
    // "present" next to the new path shows that the move was complete before the event ran. The id
    // reaches the handler although report is 0 and the block does not carry it.
    EXPECT_EQ(read_file(dir + "/events"), "[SENT][" + sent + "/msg1][7]\npresent\n");
}

TEST_F(SendResult, WithoutADirectoryTheFileIsDeletedAfterItsEvent)
{
    std::string path = queued("msg2", "To: 358401234567\n\nHello\n");
    // A negative result selects the failed directory, which this test leaves unset, so the file
    // takes the deletion path.
    request->result = -1;
    strcpy(request->fail_reason, "+CMS ERROR: 500");

    finish_message_file(*request);

    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(exists(path + ".LOCK"));
    // The event handler still saw the file before it went.
    EXPECT_EQ(read_file(dir + "/events"), "[FAILED][" + path + "]\npresent\n");
    EXPECT_NE(log_text().find("Deleted file " + path), std::string::npos);
}

// The journal of the message is removed right after a deletion: the deletion is
// synced first, or a power cut could keep the file and lose the journal. The sync
// is seen by making every fsync fail.
TEST_F(SendResult, ADeletedFileIsSyncedAwayBeforeItsJournalGoes)
{
    std::string path = queued("msg3", "To: 358401234567\n\nHello\n");
    request->result = 1;
    // A seccomp filter cannot be taken off once installed, so the call under test runs in a child
    // and the test process keeps a working fsync.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 99 tells the parent that the filter was not installed, which it reports apart
        // from a wrong result.
        if (!refuse_syscall(__NR_fsync, EIO))
            _exit(99);
        finish_message_file(*request);
        // _exit leaves at once, so the child does not go on into the rest of the test run or its
        // cleanup.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 99) << "cannot install the seccomp filter";
    EXPECT_FALSE(exists(path));
    std::string log = log_text();
    // The failed sync leaves a log line, and its place before the "Deleted file" line gives the
    // order of the steps.
    size_t synced = log.find("Cannot sync the directory of " + path);
    ASSERT_NE(synced, std::string::npos) << log;
    EXPECT_LT(synced, log.find("Deleted file " + path));
}

TEST_F(SendResult, FailedFilesKeepThePduLinesAndTinyOnesAreDeleted)
{
    std::string failed = dir + "/failed";
    mkdir(failed.c_str(), 0755);
    strcpy(global_settings.failed, failed.c_str());
    global_settings.keep_filename = 1;
    // store_sent_pdu is left alone here: a failed file gets its PDU lines whatever that setting
    // says.
    append_to_heap_text(&request->pdu_lines, "PDU: 0011000B915348102143F70000FF0548656C6C6F", "\n");

    std::string path = queued("big", "To: 358401234567\n\nHello\n");
    request->result = -1;
    strcpy(request->fail_reason, "Unknown");
    finish_message_file(*request);
    std::string moved = read_file(failed + "/big");
    EXPECT_NE(moved.find("Fail_reason: Unknown\nFailed: "), std::string::npos) << moved;
    EXPECT_NE(moved.find("PDU: 0011000B915348102143F70000FF0548656C6C6F\n"), std::string::npos) << moved;

    // "To: 1" with its line feed is 6 bytes, under the limit of 8, so the file is deleted although
    // a failed directory is set. The result is still -1 from the file before.
    std::string tiny = queued("tiny", "To: 1\n");
    finish_message_file(*request);
    EXPECT_FALSE(exists(tiny));
    EXPECT_EQ(listing(failed), std::vector<std::string>{"big"});
}

TEST_F(SendResult, StoreSentPduDecidesWhichSentFilesGetPduLines)
{
    std::string sent = dir + "/sent";
    mkdir(sent.c_str(), 0755);
    strcpy(global_settings.sent, sent.c_str());
    global_settings.keep_filename = 1;
    struct {
        int store_sent_pdu;
        int alphabet;
        // Setting 1 stores no lines, setting 2 stores them for alphabets 1 and 2, and setting 3
        // stores them for alphabet -1 too.
        bool lines;
    } cases[] = {{1, 2, false}, {2, -1, false}, {2, 2, true}, {2, 1, true}, {3, -1, true}};
    int i = 0;
    for (const auto &c : cases) {
        global_settings.store_sent_pdu = c.store_sent_pdu;
        request->header.alphabet = c.alphabet;
        request->result = 1;
        // finish_message_file leaves the lines with the request, so they are dropped here and each
        // case starts with a single PDU line.
        free(request->pdu_lines);
        request->pdu_lines = nullptr;
        append_to_heap_text(&request->pdu_lines, "PDU: 00AA", "\n");
        std::string name = "m" + std::to_string(i++);
        queued(name, "To: 358401234567\n\nHello\n");
        finish_message_file(*request);
        std::string moved = read_file(sent + "/" + name);
        EXPECT_EQ(moved.find("PDU: 00AA") != std::string::npos, c.lines)
            << c.store_sent_pdu << " " << c.alphabet << "\n"
            << moved;
    }
}

TEST_F(SendResult, LongConversionNotesKeepTheBodyApart)
{
    std::string sent = dir + "/sent";
    mkdir(sent.c_str(), 0755);
    strcpy(global_settings.sent, sent.c_str());
    global_settings.keep_filename = 1;
    // Notes with and without their last line feed, short and far past one result block.
    struct {
        int lines;
        // 400 notes come to more than 23000 bytes against a result block limit of 8191, so notes
        // written as part of the block would be cut.
        bool final_line_feed;
    } cases[] = {{1, true}, {1, false}, {400, true}, {400, false}};
    int i = 0;
    for (const auto &c : cases) {
        std::string notes;
        for (int n = 1; n <= c.lines; n++)
            notes +=
                "NOTICE: Cannot convert " + std::to_string(n) + ". character \xE2\x82\xAC (U+20AC) to GSM.\n";
        if (!c.final_line_feed)
            notes.pop_back();
        // The notes must be malloc memory because they are released with free below;
        // finish_message_file reads them but does not take them over.
        request->conversion_notes = strdup(notes.c_str());
        request->result = 1;
        std::string name = "n" + std::to_string(i++);
        queued(name, "To: 358401234567\n\nHello\nSecond line\n");
        finish_message_file(*request);
        free(request->conversion_notes);
        request->conversion_notes = nullptr;

        std::string moved = read_file(sent + "/" + name);
        size_t blank = moved.find("\n\n");
        ASSERT_NE(blank, std::string::npos) << c.lines;
        // If the last note lost its line feed, the blank line would be used up in ending it and
        // the body would no longer start here.
        EXPECT_EQ(moved.substr(blank + 2), "Hello\nSecond line\n") << c.lines;
        std::string last = "NOTICE: Cannot convert " + std::to_string(c.lines) + ". character";
        size_t at = moved.find(last);
        ASSERT_NE(at, std::string::npos) << c.lines;
        // The line feed that ends the last note is the first of the two around the blank line, so
        // that note is complete and is the last header line.
        EXPECT_EQ(moved.find('\n', at) + 1, blank + 1) << c.lines;
    }
}

TEST_F(SendResult, AFileRemovedUnderItsLockIsNotReportedAsMoved)
{
    std::string sent = dir + "/sent";
    mkdir(sent.c_str(), 0755);
    strcpy(global_settings.sent, sent.c_str());
    global_settings.keep_filename = 1;
    std::string path = queued("vanished", "To: 358401234567\n\nHello\n");
    request->result = 1;
    // The message file goes but its lock stays, as when something else deletes a file while it is
    // being handled.
    sys_unlink_quietly(path.c_str());

    finish_message_file(*request);

    EXPECT_TRUE(listing(sent).empty());
    EXPECT_FALSE(exists(path + ".LOCK"));
    EXPECT_EQ(log_text().find("Moved file"), std::string::npos) << log_text();
    EXPECT_NE(log_text().find("File " + path + " disappeared before it was moved to " + sent),
              std::string::npos)
        << log_text();
    // The event still tells that the message went, with the only path it had.
    EXPECT_EQ(read_file(dir + "/events"), "[SENT][" + path + "]\n");
}
