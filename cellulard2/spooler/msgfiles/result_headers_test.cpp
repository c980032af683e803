/*
 * Checks the header rewrite by comparing whole files, so that a lost body byte or a stray blank
 * line shows up, and checks the guard that stops the engine. Most cases build the removal list
 * through the fixture, rewrite a file in a temporary directory and read it back. Calls that may
 * block or end the process run in a forked child, whose exit status carries the outcome.
 * Translations and settings are global, so a test changes them before it builds the list or makes
 * the call that depends on them.
 */
#include "spooler/msgfiles/result_headers.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include "spooler/msgfiles/msgfiles_test_util.h"
#include "foundation/process.h"
#include "foundation/settings.h"

class ResultHeaders : public temp_dir_test {
protected:
    // Uses EXPECT_EQ because the ASSERT macros return without a value and so need a void function.
    // The list is built anew on each call and picks up translations set since the last one.
    std::string list()
    {
        char buf[REMOVAL_LIST_SIZE];
        EXPECT_EQ(result_header_removal_list(buf, sizeof buf), 1);
        return buf;
    }
};

TEST_F(ResultHeaders, RemovalListNamesAndTranslations)
{
    EXPECT_EQ(list(), "\nFail_reason:\nFailed:\nIMSI:\nIMEI:\nModem:\nNumber:\nDescription:\nSent:\n"
                      "Sending_time:\nMessage_id:\nResult:\nPDU:\nNOTICE:");
    // Three kinds of translation: a plain name is listed as it is, a lone "-" adds nothing, and a
    // "-" before a name is dropped from the listed name. The order follows the key table, so
    // Modem's name comes before Sent's.
    strcpy(header_translations[HDR_MODEM], "Geraet:");
    strcpy(header_translations[HDR_IMSI], "-");
    strcpy(header_translations[HDR_SENT], "-Gesendet:");
    EXPECT_EQ(list().substr(list().find("NOTICE:")), "NOTICE:\nGeraet:\nGesendet:");
    // The default names alone need more than 20 bytes, so the call fails before it looks at any
    // translation.
    char small[20];
    EXPECT_EQ(result_header_removal_list(small, sizeof small), 0);
}

TEST_F(ResultHeaders, RewriteReplacesOldBlockAndKeepsBody)
{
    // The body holds header-like lines, blank lines, CR LF and bytes that must survive.
    std::string body = "Fail_reason: not a header\r\n\nSent: neither\n\x01\xff\x00tail";
    body.push_back('\0');
    struct row {
        std::string header, block, expected_header;
    } rows[] = {
        {"To: 123\nFail_reason: old\nFailed: 24-01-01 00:00:00\nFailed_count: 3\n",
         "Fail_reason: new\nFailed: now\n", "To: 123\nFailed_count: 3\nFail_reason: new\nFailed: now\n"},
        {"To: 123\nSent: 24-05-31 10:00:00\nPDU: 0011\nNOTICE: x\nModem: LTE1\n", "Modem: LTE2\n",
         "To: 123\nModem: LTE2\n"},
        {"Sent:x\nSent_by: me\nReceived: 1\n", "", "Sent_by: me\nReceived: 1\n"},
        {"To: " + std::string(5000, '1') + "\nModem: x\n", "Failed: y\n",
         "To: " + std::string(5000, '1') + "\nFailed: y\n"},
    };
    // Names match up to and including the colon: "Failed:" goes while "Failed_count:" stays, and
    // "Sent:x" goes without a space after the colon while "Sent_by:" stays. The row with 5000
    // digits puts a line to be removed behind a very long one that must be kept.
    for (const auto &r : rows) {
        std::string p = path("msg");
        write_file(p, r.header + "\n" + body);
        ASSERT_EQ(rewrite_header(p.c_str(), list().c_str(), nullptr, "%s", r.block.c_str()), 0);
        EXPECT_EQ(read_file(p), r.expected_header + "\n" + body) << r.header;
    }
}

// The list holds the default and the translated name, so lines written before and after a change
// of translation both go, and one new line takes their place.
TEST_F(ResultHeaders, TranslatedNamesAreRemovedToo)
{
    strcpy(header_translations[HDR_MODEM], "Geraet:");
    std::string p = path("msg");
    write_file(p, "To: 1\nGeraet: A\nModem: B\n\nbody");
    ASSERT_EQ(rewrite_header(p.c_str(), list().c_str(), nullptr, "Geraet: %s\n", "C"), 0);
    EXPECT_EQ(read_file(p), "To: 1\nGeraet: C\n\nbody");
}

TEST_F(ResultHeaders, ExtraTextAndNoListAndNoEmptyLine)
{
    std::string p = path("msg");
    write_file(p, "To: 1\nFailed: old\n\nbody");
    // With no list the old Failed: line stays. The formatted block comes first and the extra text
    // after it, both ahead of the empty line.
    ASSERT_EQ(rewrite_header(p.c_str(), nullptr, "PDU: 00AA\n", "%s", "NOTICE: n\n"), 0);
    EXPECT_EQ(read_file(p), "To: 1\nFailed: old\nNOTICE: n\nPDU: 00AA\n\nbody");

    // Without an empty line the block goes to the end and none is added.
    write_file(p, "To: 1\nFailed: old\n");
    ASSERT_EQ(rewrite_header(p.c_str(), list().c_str(), nullptr, "%s", "Failed: new\n"), 0);
    EXPECT_EQ(read_file(p), "To: 1\nFailed: new\n");

    // A last line without its line feed does not run into the block.
    write_file(p, "To: 1");
    ASSERT_EQ(rewrite_header(p.c_str(), list().c_str(), nullptr, "%s", "Failed: new\n"), 0);
    EXPECT_EQ(read_file(p), "To: 1\nFailed: new\n");
}

TEST_F(ResultHeaders, FailuresLeaveTheFileAlone)
{
    // Result 2 is the read failure, found before any output is made, so the missing name must not
    // come into being.
    EXPECT_EQ(rewrite_header(path("missing").c_str(), list().c_str(), nullptr, "%s", "Failed: x\n"), 2);
    EXPECT_FALSE(file_exists(path("missing")));
    // What stands under a message file's name may be anything: it is refused, never waited on.
    std::string fifo = path("fifo"), link_to = path("link"), shared = path("shared");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    write_file(path("target"), "To: 1\n\nbody");
    ASSERT_EQ(symlink(path("target").c_str(), link_to.c_str()), 0);
    write_file(shared, "To: 1\n\nbody");
    ASSERT_EQ(link(shared.c_str(), path("shared2").c_str()), 0);
    // Three things that are refused on opening: a FIFO, a symbolic link, and a file with a second
    // hard link. Each gets its own child, so that a blocked open cannot hang the runner.
    for (const std::string &p : {fifo, link_to, shared}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(5);   // a blocked open ends the child by the signal
            _exit(rewrite_header(p.c_str(), list().c_str(), nullptr, "%s", "Failed: x\n"));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // WIFEXITED tells a real exit with 2 from a child that the alarm signal ended.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << p << " status " << status;
    }
    EXPECT_EQ(read_file(path("target")), "To: 1\n\nbody");
    EXPECT_EQ(read_file(shared), "To: 1\n\nbody");
}

TEST_F(ResultHeaders, ReplacedByRenameNotInPlace)
{
    std::string p = path("msg");
    write_file(p, "To: 1\nFailed: old\n\nbody");
    // A reader that holds the old file open keeps reading the old content.
    int old_fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(old_fd, 0);
    // The open descriptor stays with the old inode. Writing in place would show the new header
    // through it, while a rename leaves it the old text.
    ASSERT_EQ(rewrite_header(p.c_str(), list().c_str(), nullptr, "%s", "Failed: new\n"), 0);
    EXPECT_EQ(read_file(p), "To: 1\nFailed: new\n\nbody");
    char old_text[64] = "";
    EXPECT_GT(pread(old_fd, old_text, sizeof old_text - 1, 0), 0);
    close(old_fd);
    EXPECT_EQ(std::string(old_text), "To: 1\nFailed: old\n\nbody");
}

TEST_F(ResultHeaders, NoTemporaryFileIsLeftBehind)
{
    std::string p = path("msg");
    write_file(p, "To: 1\n\nbody");
    // Each round has to remove the Failed: line of the round before, so only the last number is
    // left.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(rewrite_header(p.c_str(), list().c_str(), nullptr, "Failed: %d\n", i), 0);
    EXPECT_EQ(read_file(p), "To: 1\nFailed: 2\n\nbody");
    std::string listing = dir + "/listing";
    // The -A option shows dot files too, so a hidden temporary file would be seen. The shell
    // creates the listing before ls runs, which is why it lists itself.
    ASSERT_EQ(system(("ls -A '" + dir + "' > '" + listing + "'").c_str()), 0);
    EXPECT_EQ(read_file(listing), "listing\nmsg\n");
}

// Runs stop_if_file_remains in a child; its exit status, or -1 when it returned.
static int remains_status(const std::string &p)
{
    pid_t pid = fork();
    if (pid == 0) {
        // A main process of its own: the stop must not reach the test runner.
        process_id = -1;
        memset(modem_handler_pid, 0, sizeof modem_handler_pid);
        child_pid = 0;
        notifier_pid = 0;
        global_settings.pidfile[0] = 0;
        global_settings.infofile[0] = 0;
        stop_if_file_remains("Cannot move", p.c_str(), "to", "/somewhere");
        // Reached only when the guard returned; 100 is the mark for that.
        _exit(100);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal did not return from the guard either, so it does not give -1.
    return WIFEXITED(status) && WEXITSTATUS(status) == 100 ? -1 : WEXITSTATUS(status);
}

TEST_F(ResultHeaders, StopIfFileRemains)
{
    EXPECT_EQ(remains_status(path("gone")), -1);
    write_file(path("here"), "To: 1\n\nx");
    EXPECT_NE(remains_status(path("here")), -1);
    // A leftover that cannot be opened still counts as there.
    ASSERT_EQ(symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
    EXPECT_NE(remains_status(path("dangling")), -1);
}

// The rewrite before a move leaves the directory's sync to the move; the file it
// writes is the same, with the old file's mode, and no temporary stays.
TEST_F(ResultHeaders, RewriteBeforeAMoveWritesTheSameFile)
{
    // The long line comes before the Sent: line, so a header far larger than RESULT_BLOCK_SIZE
    // passes through both functions.
    const std::string long_line = "To: " + std::string(200000, '1') + "\n";
    const std::string messages[] = {"To: 1\nFailed: old\n\nbody", "To: 1\r\nModem: x\r\n\r\nbody\r\n", "To: 1",
                                    long_line + "Sent: x\n\nbody"};
    for (const std::string &m : messages)
        for (mode_t mode : {0600, 0640, 0644}) {
            SCOPED_TRACE(m.substr(0, 30));
            write_file(path("a"), m);
            write_file(path("b"), m);
            // The mode is set by chmod after writing, because the umask could take bits from a
            // mode given at creation.
            ASSERT_EQ(chmod(path("a").c_str(), mode), 0);
            ASSERT_EQ(chmod(path("b").c_str(), mode), 0);
            ASSERT_EQ(rewrite_header(path("a").c_str(), list().c_str(), "PDU: 00\n", "%s", "Failed: new\n"), 0);
            // move_follows is left at its default of 1, the case in which the directory sync is
            // left to the move.
            ASSERT_EQ(rewrite_header_before_move(path("b").c_str(), list().c_str(), "PDU: 00\n", "Failed: new\n"),
                      0);
            EXPECT_EQ(read_file(path("b")), read_file(path("a")));
            struct stat sb;
            ASSERT_EQ(stat(path("b").c_str(), &sb), 0);
            // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
            EXPECT_EQ(sb.st_mode & 07777, mode);
        }
    std::string listing = dir + "/listing";
    ASSERT_EQ(system(("ls -A '" + dir + "' > '" + listing + "'").c_str()), 0);
    EXPECT_EQ(read_file(listing), "a\nb\nlisting\n");
}
