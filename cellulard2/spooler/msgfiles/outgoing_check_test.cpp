/*
 * Drives the outgoing check on real files in a temporary spool and judges it by where a file ends
 * up, its bytes, the recorded events and the engine's log. The fixture class fills the global
 * settings and the queue table in the test process; check_once then forks, so the child inherits
 * that state while its own changes in memory are lost. A test must therefore set its options
 * before the call and read the results from disk. Two shell scripts act as event handler and check
 * handler, and the second picks its answer from the file's name, so the name given to a file is
 * part of the test.
 */
#include "spooler/msgfiles/outgoing_check.h"

#include <cstring>
#include <sys/wait.h>
#include <vector>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/stats.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "spooler/msgfiles/msgfiles_test_util.h"
#include "support/dir_list.h"

// CD2_SOURCE_DIR has to be an absolute path: HostileNamesAndValuesRunNothing changes the working
// directory and still loads its fixtures through here.
static std::string fixture(const std::string &name)
{
    return read_file(std::string(CD2_SOURCE_DIR) + "/tests/fixtures/msgfiles/" + name);
}

// A spool with queues A (358) and B (46), black and white lists, an event
// handler that records its arguments and a check handler that refuses,
// takes over or dies by the file's name.
class OutgoingCheck : public temp_dir_test {
protected:
    std::string outgoing, checked, failed, queue_a, queue_b, events;
    void SetUp() override
    {
        // The base class goes first, since the directories and files below are made inside its
        // temporary directory.
        temp_dir_test::SetUp();
        outgoing = make_dir("outgoing");
        checked = make_dir("checked");
        failed = make_dir("failed");
        queue_a = make_dir("queue-a");
        queue_b = make_dir("queue-b");
        // The check script copies the files it takes over into this directory, which it finds
        // beside itself.
        make_dir("taken");
        events = path("events.log");
        process_id = -1;
        copy_text(process_title, sizeof process_title, "quorad");
        // Opened before any fork, so the children write to this log and the tests can search it by
        // path afterwards.
        open_log(path("engine.log").c_str(), 0, 7);
        set(global_settings.outgoing, outgoing);
        set(global_settings.checked, checked);
        set(global_settings.failed, failed);
        global_settings.trust_outgoing = 1;
        write_file(path("blacklist"), "35899 # no premium numbers\n");
        // 33 is allowed here but belongs to neither queue, which lets a number pass the whitelist
        // and still match no provider.
        write_file(path("whitelist"), "358\n46\n33\n");
        set(global_settings.blacklist, path("blacklist"));
        set(global_settings.whitelist, path("whitelist"));
        std::string event = path("event.sh");
        // Each run appends "--" and then one bracketed line per argument. The quoted "$@" keeps a
        // name with blanks in one pair of brackets, so a split argument or a second run shows up
        // in an exact comparison.
        write_file(event, "#!/bin/sh\n{ echo --; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } >> '" +
                              events + "'\n");
        chmod(event.c_str(), 0755);
        set(global_settings.eventhandler, event);
        std::string check = path("check.sh");
        // Exit 1 refuses the file, exit 2 says the script has taken it over, death by a signal
        // counts as a failed handler, and exit 0 lets the checks go on. The patterns match
        // anywhere in the path passed as $1, so a new test file must not contain "reject-",
        // "spool-" or "broken-" by accident.
        write_file(check, "#!/bin/sh\ncase \"$1\" in\n*reject-*) exit 1;;\n"
                          "*spool-*) cp -- \"$1\" \"$(dirname \"$0\")/taken/\"; exit 2;;\n"
                          "*broken-*) kill -9 $$;;\nesac\nexit 0\n");
        chmod(check.c_str(), 0755);
        set(global_settings.checkhandler, check);
        // The whole table is cleared, not just the two entries set below, because
        // NoQueuesMeansChecked depends on an empty table meaning that no queue is configured.
        memset(queues, 0, sizeof queues);
        set_queue(0, "A", queue_a, "358");
        set_queue(1, "B", queue_b, "46");
    }
    void TearDown() override
    {
        close_log();
        memset(queues, 0, sizeof queues);
        temp_dir_test::TearDown();
    }
    // N is deduced from the array itself, so the copy is bounded by the field's real size; a plain
    // pointer would not compile here.
    template <size_t N> static void set(char (&field)[N], const std::string &value)
    {
        copy_text(field, N, value.c_str());
    }
    static void set_queue(int i, const char *name, const std::string &dir, const char *prefix)
    {
        set(queues[i].name, name);
        set(queues[i].directory, dir);
        set(queues[i].provider[0], prefix);
    }
    // Puts the fixture under a name and runs one check in a child process, so
    // that a fatal stop of the engine shows as an exit status.
    int check(const std::string &fixture_name, const std::string &name)
    {
        write_file(outgoing + "/" + name, fixture(fixture_name));
        return check_once();
    }
    // The child's exit status is the result plus 10, which keeps it apart from an ordinary exit
    // code: 0 travels as 10 and 1 as 11, while a fatal stop with status 1 comes back as -9. A
    // child killed by a signal gives -100.
    int check_once()
    {
        // Output still buffered at the fork would exist in both processes and could be written
        // twice.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0)
            _exit(check_outgoing_file() + 10);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) - 10 : -100;
    }
};

// The fixture's name is also the name of the file in the spool, which is how the last two rows
// reach their branch of the check script.
TEST_F(OutgoingCheck, EveryRefusalEndsInFailedWithItsReason)
{
    struct row {
        const char *fixture, *reason;
    } rows[] = {
        {"no-destination", "No destination"},
        {"blacklisted", "Destination is blacklisted"},
        {"not-whitelisted", "Destination is not whitelisted"},
        {"invalid-alphabet", "Invalid alphabet"},
        {"wrong-queue", "Wrong provider queue"},
        {"no-provider", "Destination number does not match any provider"},
        {"no-text", "No text or data"},
        {"invalid-number-type", "Invalid number type"},
        {"reject-by-checkhandler", "Rejected by checkhandler"},
        {"broken-checkhandler", "Checkhandler failed"},
    };
    for (const auto &r : rows) {
        // The event script appends, so the previous row's record has to go before this row's is
        // compared.
        sys_unlink_quietly(events.c_str());
        ASSERT_EQ(check(r.fixture, r.fixture), 1) << r.fixture;
        std::string moved = failed + "/" + r.fixture;
        EXPECT_FALSE(file_exists(outgoing + "/" + r.fixture)) << r.fixture;
        std::string content = read_file(moved);
        std::string original = fixture(r.fixture);
        // The expected text stops after "Failed: ", leaving the value of that header unchecked.
        std::string expected_start = std::string("Fail_reason: ") + r.reason + "\nFailed: ";
        // Index of the line end that closes the last header. For "To: 1\n\nHi" it is 5: the first
        // 6 bytes are the user's header, and the last 9 - 5 = 4 bytes, "\n\nHi", must close the
        // refused file unchanged.
        size_t header_end = original.find("\n\n");
        ASSERT_NE(header_end, std::string::npos);
        // The user's header, then the block, then the body unchanged.
        EXPECT_EQ(content.substr(0, header_end + 1), original.substr(0, header_end + 1)) << r.fixture;
        EXPECT_EQ(content.substr(header_end + 1, expected_start.size()), expected_start) << content;
        EXPECT_EQ(content.substr(content.size() - (original.size() - header_end)),
                  original.substr(header_end))
            << r.fixture;
        // The record is read as soon as the child has ended, so the event handler must have
        // finished by then, and have run exactly once.
        EXPECT_EQ(read_file(events), "--\n[FAILED]\n[" + moved + "]\n") << r.fixture;
    }
    EXPECT_TRUE(visible_names(outgoing).empty());
}

TEST_F(OutgoingCheck, OldResultBlockIsReplaced)
{
    ASSERT_EQ(check("refused-again", "refused-again"), 1);
    std::string content = read_file(failed + "/refused-again");
    EXPECT_EQ(content.find("Old reason"), std::string::npos) << content;
    EXPECT_EQ(content.find("24-01-01"), std::string::npos) << content;
    // 17 bytes of To: line, 14 of Queue: line and 17 of the new block make 48, so nothing of the
    // old block may remain between the user's headers and the new reason.
    EXPECT_EQ(content.substr(0, 48), "To: 358401234567\nQueue: nosuch\nFail_reason: Wron") << content;
    EXPECT_NE(content.find("\n\nSent before, failed again\n"), std::string::npos);
}

TEST_F(OutgoingCheck, GoodFilesLandInTheirQueue)
{
    struct row {
        const char *fixture;
        std::string *queue;
    } rows[] = {
        {"good-queue-a", &queue_a},
        {"good-queue-b", &queue_b},
        {"good-named-queue", &queue_b},
        {"good-bom", &queue_a},
    };
    for (const auto &r : rows) {
        ASSERT_EQ(check(r.fixture, r.fixture), 1) << r.fixture;
        std::string content = read_file(*r.queue + "/" + r.fixture);
        std::string original = fixture(r.fixture);
        // The header read removes a leading byte-order mark from the file itself, so the stored
        // copy must lack those three bytes and match in all others.
        if (original.compare(0, 3, "\xEF\xBB\xBF") == 0)
            original = original.substr(3);
        EXPECT_EQ(content, original) << r.fixture;
    }
    EXPECT_TRUE(visible_names(outgoing).empty());
    EXPECT_TRUE(visible_names(failed).empty());
    // The event script creates this file on its first run; its absence shows that no event was
    // raised.
    EXPECT_FALSE(file_exists(events));
    EXPECT_FALSE(file_exists(path("PWNED")));
}

TEST_F(OutgoingCheck, NoQueuesMeansChecked)
{
    memset(queues, 0, sizeof queues);
    // The fixture that is refused for want of a provider when queues exist must pass here, as
    // there is no provider to match.
    ASSERT_EQ(check("no-provider", "any-number"), 1);
    EXPECT_EQ(read_file(checked + "/any-number"), fixture("no-provider"));
}

TEST_F(OutgoingCheck, CheckHandlerTakesOverWithoutEvent)
{
    ASSERT_EQ(check("spool-by-checkhandler", "spool-by-checkhandler"), 1);
    // The script only copies the file, so it is the engine that has to remove the original after
    // exit 2.
    EXPECT_TRUE(visible_names(outgoing).empty());
    EXPECT_TRUE(visible_names(failed).empty());
    EXPECT_EQ(read_file(path("taken/spool-by-checkhandler")), fixture("spool-by-checkhandler"));
    EXPECT_FALSE(file_exists(events));
}

TEST_F(OutgoingCheck, HostileNamesAndValuesRunNothing)
{
    // Hooks run with the test directory as their working directory.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    // Each name would create PWNED if it were pasted into a shell command. The second and fourth
    // work even inside double quotes, and the third closes a single-quoted string.
    const char *names[] = {"a;touch PWNED", "$(touch PWNED)", "x'y;touch PWNED'", "`touch PWNED`"};
    for (const char *name : names) {
        sys_unlink_quietly(events.c_str());
        ASSERT_EQ(check("no-destination", name), 1) << name;
        EXPECT_TRUE(file_exists(failed + "/" + name)) << name;
        EXPECT_EQ(read_file(events), std::string("--\n[FAILED]\n[") + failed + "/" + name + "]\n");
        // The same name goes through the accepting path too, so both the refusal with its event
        // and the move into a queue are covered.
        ASSERT_EQ(check("good-queue-a", std::string("ok-") + name), 1) << name;
        EXPECT_TRUE(file_exists(queue_a + "/ok-" + name)) << name;
    }
    EXPECT_FALSE(file_exists(path("PWNED")));
    // The working directory belongs to the whole process, so it is moved out of this test's
    // directory before the next test.
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(OutgoingCheck, SmallOrUnkeptRefusalsAreDeleted)
{
    // Shorter than 8 bytes: deleted even with a failed directory (the pick-up
    // hides such files, so the refusal path is driven directly).
    write_file(outgoing + "/tiny", "To: 1\n");
    // This call runs in the test process itself, without the fork of check_once. The file's 6
    // bytes are below the limit of 8.
    refuse_outgoing_file((outgoing + "/tiny").c_str(), "No text or data");
    EXPECT_FALSE(file_exists(outgoing + "/tiny"));
    EXPECT_TRUE(visible_names(failed).empty());
    // With nothing stored in failed/, the event carries the path the file had in outgoing.
    EXPECT_EQ(read_file(events), "--\n[FAILED]\n[" + outgoing + "/tiny]\n");

    global_settings.failed[0] = 0;
    sys_unlink_quietly(events.c_str());
    // This fixture is long enough to be kept, so here the deletion comes from the empty failed
    // setting alone.
    ASSERT_EQ(check("no-destination", "no-failed-dir"), 1);
    EXPECT_FALSE(file_exists(outgoing + "/no-failed-dir"));
    EXPECT_EQ(read_file(events), "--\n[FAILED]\n[" + outgoing + "/no-failed-dir]\n");
}

TEST_F(OutgoingCheck, LockedDestinationLeavesTheFileForLater)
{
    global_settings.checkhandler[0] = 0;
    // The destination directory's lock is held by another process.
    write_file(queue_a + "/waiting.LOCK", "1 other\n");
    write_file(outgoing + "/waiting", fixture("good-queue-a"));
    // 0 also rules out a fatal stop, which would come back as a negative number.
    EXPECT_EQ(check_once(), 0);
    EXPECT_EQ(read_file(outgoing + "/waiting"), fixture("good-queue-a"));
    EXPECT_EQ(read_file(path("engine.log")).find("Fatal error"), std::string::npos);
    EXPECT_NE(read_file(path("engine.log")).find("Conflict with .LOCK file in the spooler"),
              std::string::npos);
    sys_unlink_quietly((queue_a + "/waiting.LOCK").c_str());
    // Nothing but the lock has changed since the first pass, so the waiting file needs no other
    // help to go through.
    EXPECT_EQ(check_once(), 1);
    EXPECT_FALSE(file_exists(outgoing + "/waiting"));
    EXPECT_EQ(read_file(queue_a + "/waiting"), fixture("good-queue-a"));
}

// A lock left behind on the name in failed/ must not stop the engine: the refused
// file goes in under a unique name beside it.
TEST_F(OutgoingCheck, RefusalBesideAHeldLockOfItsName)
{
    global_settings.checkhandler[0] = 0;
    write_file(failed + "/stale.LOCK", "1 other\n");
    ASSERT_EQ(check("no-destination", "stale"), 1);
    EXPECT_FALSE(file_exists(outgoing + "/stale"));
    std::vector<std::string> names = visible_names(failed);
    ASSERT_EQ(names.size(), 2u);
    // The lock file is listed as well and its name also starts with "stale.", so it must be set
    // aside before the prefix of the stored name is tested.
    std::string stored = names[0] == "stale.LOCK" ? names[1] : names[0];
    EXPECT_EQ(stored.compare(0, 6, "stale."), 0) << stored;
    EXPECT_NE(read_file(failed + "/" + stored).find("Fail_reason: No destination\n"), std::string::npos);
    EXPECT_EQ(read_file(path("engine.log")).find("Fatal error"), std::string::npos);
}

// An Include: of a device neither hangs the check nor lets the file pass.
TEST_F(OutgoingCheck, RefusedIncludeRefusesTheFile)
{
    global_settings.checkhandler[0] = 0;
    // The number belongs to queue A, so without the refusal the file would land there. The device
    // is rejected by its file type before it is opened for reading, and that reason travels
    // through include_error.
    write_file(outgoing + "/include-device", "To: 358401234567\nInclude: /dev/zero\n\nHello\n");
    ASSERT_EQ(check_once(), 1);
    EXPECT_TRUE(visible_names(queue_a).empty());
    EXPECT_NE(read_file(failed + "/include-device")
                  .find("Fail_reason: Included file refused: not a regular file\n"),
              std::string::npos);
}

// No message holds more than the text buffer: a longer text is refused, not cut;
// trailing blanks and line ends that the sender trims away do not count.
TEST_F(OutgoingCheck, TextLongerThanAnyMessageIsRefused)
{
    global_settings.checkhandler[0] = 0;
    const std::string head = "To: 358401234567\n\n";
    // The first row's five trailing bytes are all filler, leaving 39016, which still passes; one
    // more letter does not. In "blanks-inside" the final b is text, so the blank before it counts
    // and the length is 39018. The hex row's 50000 blanks are dropped and "0102" gives two bytes.
    const struct {
        const char *name;
        std::string content;
        bool refused;
    } rows[] = {
        {"at-the-limit", head + std::string(39016, 'a') + " \r\n\n\x1A", false},
        {"one-over", head + std::string(39017, 'a'), true},
        {"blanks-inside", head + std::string(39016, 'a') + " b", true},
        // A hex body is judged by the data it gives, not by its length as text.
        {"hex", "To: 358401234567\nHex: yes\n\n" + std::string(50000, ' ') + "0102\n", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string &content = r.content;
        write_file(outgoing + "/" + r.name, content);
        // The result is 1 for refused and accepted files alike, so the directories have to tell
        // them apart.
        ASSERT_EQ(check_once(), 1);
        std::string in_failed = read_file(failed + "/" + r.name);
        EXPECT_EQ(in_failed.find("\nFail_reason: Too long text\n") != std::string::npos, r.refused);
        EXPECT_EQ(file_exists(queue_a + "/" + r.name), !r.refused);
    }
}

TEST_F(OutgoingCheck, EmptyOutgoingDirectory)
{
    EXPECT_EQ(check_once(), 0);
}

TEST_F(OutgoingCheck, ResultHeadersFollowTheLanguageFile)
{
    strcpy(header_translations[HDR_FAIL_REASON], "Grund:");
    // A translation of "-" leaves the header out, which is why the expected file has no Failed
    // line.
    strcpy(header_translations[HDR_FAILED], "-");
    // Old result lines are dropped under both the translated and the English name, while From:,
    // which is the user's, stays.
    write_file(outgoing + "/translated", "Grund: old\nFrom: x\nFail_reason: older\n\nbody\n");
    ASSERT_EQ(check_once(), 1);
    EXPECT_EQ(read_file(failed + "/translated"), "From: x\nGrund: No destination\n\nbody\n");
}

TEST_F(OutgoingCheck, NewNameKeepsTheOriginalName)
{
    global_settings.keep_filename = 0;
    global_settings.store_original_filename = 1;
    ASSERT_EQ(check("good-queue-a", "mine"), 1);
    // The new name cannot be known beforehand, so it is taken from the queue directory.
    std::vector<std::string> names = visible_names(queue_a);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_NE(names[0], "mine");
    std::string content = read_file(queue_a + "/" + names[0]);
    // The two line ends after the name pin the added header to the end of the header block,
    // directly before the blank line.
    EXPECT_NE(content.find("\nOriginal_filename: mine\n\n"), std::string::npos) << content;
    EXPECT_NE(
        read_file(path("engine.log")).find("Moved file " + outgoing + "/mine to " + queue_a + "/" + names[0]),
        std::string::npos);
}
