// The durable progress record of a message file: what a restarted handler
// reads back, and what it does with records it cannot use.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "foundation/test_dir.h"
#include "spooler/msgfiles/result_headers.h"
#include "spooler/send/send_progress.h"

TEST(SendProgress, ARestartReadsBackWhatWasRecorded)
{
    test_dir dir;
    std::string file = dir.write("msg", "To: 1\n\nhello\n");
    send_progress saved;
    saved.parts = 3;
    saved.concatenation_reference = 77;
    saved.pending = 2;
    saved.accepted = {1, 1, 0};
    saved.references = {"12", "", ""};
    ASSERT_EQ(save_send_progress(file.c_str(), saved), 1);
    std::string record = send_progress_path(file.c_str());
    EXPECT_TRUE(file_exists(record));

    send_progress read;
    ASSERT_EQ(load_send_progress(file.c_str(), read), 1);
    EXPECT_EQ(read.parts, 3);
    EXPECT_EQ(read.concatenation_reference, 77);
    EXPECT_EQ(read.pending, 2);
    EXPECT_EQ(read.accepted, (std::vector<int>{1, 1, 0}));
    // An accepted part without a modem reference stays accepted, with an empty one.
    EXPECT_EQ(read.references, (std::vector<std::string>{"12", "", ""}));

    remove_send_progress(file.c_str());
    EXPECT_FALSE(file_exists(record));
    EXPECT_EQ(load_send_progress(file.c_str(), read), 0);
}

namespace {

// The line that ties a record to the file, as a save writes it.
std::string identity(const std::string &file)
{
    send_progress p;
    p.parts = 1;
    p.accepted = {0};
    p.references = {""};
    if (!save_send_progress(file.c_str(), p))
        return "";
    std::string text = read_text_file(send_progress_path(file.c_str()));
    remove_send_progress(file.c_str());
    return text.substr(0, text.find('\n') + 1);
}

}   // namespace

TEST(SendProgress, UnusableRecordsAreDroppedNotTrusted)
{
    struct {
        const char *what;
        const char *record;
        int loaded;
        int pending;
        int accepted_parts;
    } rows[] = {
        {"no parts line", "file x\nreference 5\naccepted 0 7\n", 0, -1, 0},
        {"an absurd part count", "parts 5000\n", 0, -1, 0},
        {"a pending part beyond the message", "parts 2\npending 9\n", 1, -1, 0},
        {"accepted parts beyond the message", "parts 2\naccepted 1 8\naccepted 4 9\n", 1, -1, 1},
        {"a cut last line", "parts 2\naccepted 0 1\naccep", 1, -1, 1},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        std::string file = dir.write("msg", "To: 1\n\nhello\n");
        std::string record = send_progress_path(file.c_str());
        std::string text = identity(file) + r.record;
        std::ofstream(record, std::ios::binary) << text;
        send_progress read;
        EXPECT_EQ(load_send_progress(file.c_str(), read), r.loaded);
        EXPECT_EQ(file_exists(record), r.loaded == 1);
        EXPECT_EQ(read.pending, r.pending);
        int accepted = 0;
        for (int a : read.accepted)
            accepted += a;
        EXPECT_EQ(accepted, r.accepted_parts);
    }
}

// The steps of a three-part message as the sender saves them, each read back as a
// restart would see it, also after the last append was cut by a kill.
TEST(SendProgress, EachStepIsAppendedAndACutStepIsIgnored)
{
    test_dir dir;
    std::string file = dir.write("msg", "To: 1\n\nhello\n");
    std::string record = send_progress_path(file.c_str());
    send_progress p;
    p.parts = 3;
    p.concatenation_reference = 9;
    p.accepted.assign(3, 0);
    p.references.assign(3, "");
    struct step {
        int pending;
        int accept;   // part accepted in this step, or -1
    } steps[] = {{0, -1}, {-1, 0}, {1, -1}, {-1, 1}, {2, -1}};
    size_t size = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE(testing::Message() << "pending " << s.pending << " accept " << s.accept);
        p.pending = s.pending;
        if (s.accept >= 0) {
            p.accepted[(size_t)s.accept] = 1;
            p.references[(size_t)s.accept] = std::to_string(40 + s.accept);
        }
        std::string before = size ? read_text_file(record) : "";
        ASSERT_EQ(save_send_progress(file.c_str(), p), 1);
        std::string after = read_text_file(record);
        // Appended: what was on disk stays as it was.
        EXPECT_EQ(after.compare(0, before.size(), before), 0);
        size = after.size();

        send_progress read;
        ASSERT_EQ(load_send_progress(file.c_str(), read), 1);
        EXPECT_EQ(read.pending, p.pending);
        EXPECT_EQ(read.accepted, p.accepted);
        EXPECT_EQ(read.references, p.references);
        EXPECT_EQ(read.concatenation_reference, 9);

        // The same step cut short by a kill: the step before it is what counts.
        std::string cut = after.substr(0, after.size() - 2);
        std::ofstream(record, std::ios::binary) << cut;
        send_progress torn;
        ASSERT_EQ(load_send_progress(file.c_str(), torn), 1);
        EXPECT_FALSE(torn.on_disk);
        // The next save of a resumed handler writes a whole record, not onto the stub.
        torn.pending = p.pending;
        torn.accepted = p.accepted;
        torn.references = p.references;
        ASSERT_EQ(save_send_progress(file.c_str(), torn), 1);
        ASSERT_EQ(load_send_progress(file.c_str(), torn), 1);
        EXPECT_EQ(torn.pending, p.pending);
        EXPECT_EQ(torn.accepted, p.accepted);
        EXPECT_TRUE(torn.on_disk);
        std::ofstream(record, std::ios::binary) << after;
        // The resumed run replaced the record's file: the next step opens it again.
        p.journal.reset();
    }
    // A save with nothing new writes nothing.
    ASSERT_EQ(save_send_progress(file.c_str(), p), 1);
    EXPECT_EQ(read_text_file(record).size(), size);
}

// A record of another part count is replaced by the new run's record.
TEST(SendProgress, ANewRunReplacesAnOldRecord)
{
    test_dir dir;
    std::string file = dir.write("msg", "To: 1\n\nhello\n");
    dir.write(".quorad-parts.msg", "parts 5\naccepted 0 1\naccepted 1 2\n");
    send_progress p;
    p.parts = 2;
    p.pending = 0;
    p.accepted.assign(2, 0);
    p.references.assign(2, "");
    ASSERT_EQ(save_send_progress(file.c_str(), p), 1);
    send_progress read;
    ASSERT_EQ(load_send_progress(file.c_str(), read), 1);
    EXPECT_EQ(read.parts, 2);
    EXPECT_EQ(read.pending, 0);
    EXPECT_EQ(read.accepted, (std::vector<int>{0, 0}));
}

namespace {

// A record of a three-part message whose parts were all accepted.
send_progress all_accepted()
{
    send_progress p;
    p.parts = 3;
    p.concatenation_reference = 5;
    p.accepted.assign(3, 1);
    p.references.assign(3, "7");
    return p;
}

}   // namespace

// Only the engine's own record of this very file says that parts went: anything
// else is logged, removed, and the message goes as new.
TEST(SendProgress, ARecordNotTheEnginesOwnOrNotOfThisFileIsNotBelieved)
{
    struct {
        const char *what;
        void (*plant)(const test_dir &dir, const std::string &file, const std::string &record);
    } rows[] = {
        {"written by another user",
         [](const test_dir &, const std::string &file, const std::string &record) {
             send_progress p = all_accepted();
             ASSERT_EQ(save_send_progress(file.c_str(), p), 1);
             ASSERT_EQ(chown(record.c_str(), 65534, 65534), 0);
         }},
        {"another file's record under this file's name",
         [](const test_dir &dir, const std::string &, const std::string &record) {
             std::string other = dir.write("other", "To: 2\n\nhello\n");
             send_progress p = all_accepted();
             ASSERT_EQ(save_send_progress(other.c_str(), p), 1);
             ASSERT_EQ(rename(send_progress_path(other.c_str()).c_str(), record.c_str()), 0);
         }},
        {"the record of an earlier file of the same name",
         [](const test_dir &dir, const std::string &file, const std::string &) {
             send_progress p = all_accepted();
             ASSERT_EQ(save_send_progress(file.c_str(), p), 1);
             ASSERT_EQ(rename(file.c_str(), (dir / "gone").c_str()), 0);
             dir.write("msg", "To: 1\n\nhello\n");
         }},
        {"a named pipe", [](const test_dir &, const std::string &, const std::string &record) {
             ASSERT_EQ(mkfifo(record.c_str(), 0666), 0);
         }},
        {"a link to the file's own record",
         [](const test_dir &dir, const std::string &file, const std::string &record) {
             send_progress p = all_accepted();
             ASSERT_EQ(save_send_progress(file.c_str(), p), 1);
             ASSERT_EQ(rename(record.c_str(), (dir / "elsewhere").c_str()), 0);
             ASSERT_EQ(symlink((dir / "elsewhere").c_str(), record.c_str()), 0);
         }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        test_dir dir;
        std::string file = dir.write("msg", "To: 1\n\nhello\n");
        std::string record = send_progress_path(file.c_str());
        r.plant(dir, file, record);
        send_progress read;
        EXPECT_EQ(load_send_progress(file.c_str(), read), 0);
        struct stat sb;
        EXPECT_NE(lstat(record.c_str(), &sb), 0);
        // The new run records its own progress in its place.
        send_progress p = all_accepted();
        p.accepted.assign(3, 0);
        p.pending = 0;
        EXPECT_EQ(save_send_progress(file.c_str(), p), 1);
        EXPECT_EQ(load_send_progress(file.c_str(), read), 1);
        EXPECT_EQ(read.pending, 0);
        ASSERT_EQ(lstat(record.c_str(), &sb), 0);
        EXPECT_TRUE(S_ISREG(sb.st_mode));
        EXPECT_EQ(sb.st_uid, geteuid());
        EXPECT_EQ(sb.st_mode & 022, 0u);
    }
}

// Every name the spool takes has its record; one of the earlier form (the file's
// name after the prefix) is still read at a restart and then replaced.
TEST(SendProgress, AnyNameHasARecordAndTheEarlierFormIsHonoured)
{
    test_dir dir;
    for (size_t length : {1, 241, 242, 250, 255}) {
        SCOPED_TRACE(length);
        std::string file = dir.write(std::string(length, 'n'), "To: 1\n\nhello\n");
        send_progress p = all_accepted();
        ASSERT_EQ(save_send_progress(file.c_str(), p), 1);
        send_progress read;
        ASSERT_EQ(load_send_progress(file.c_str(), read), 1);
        EXPECT_EQ(read.accepted, p.accepted);
        remove_send_progress(file.c_str());
        EXPECT_FALSE(file_exists(send_progress_path(file.c_str())));
    }
    std::string file = dir.write("msg", "To: 1\n\nhello\n");
    std::string old_record = dir / ".quorad-parts.msg";
    struct stat sb;
    ASSERT_EQ(stat(file.c_str(), &sb), 0);
    std::string earlier = "file " + std::to_string(sb.st_size) + " " + std::to_string(sb.st_mtime) + " " +
                          std::to_string(sb.st_ino) + "\n";
    dir.write(".quorad-parts.msg", earlier + "reference 5\nparts 3\naccepted 0 1\naccepted 1 2\npending 2\n");
    send_progress read;
    ASSERT_EQ(load_send_progress(file.c_str(), read), 1);
    EXPECT_EQ(read.accepted, (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(read.pending, 2);
    read.accepted[2] = 1;
    read.pending = -1;
    ASSERT_EQ(save_send_progress(file.c_str(), read), 1);
    EXPECT_FALSE(file_exists(old_record));
    send_progress again;
    ASSERT_EQ(load_send_progress(file.c_str(), again), 1);
    EXPECT_EQ(again.accepted, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(again.concatenation_reference, 5);
    // Another user's record of the earlier form, or one of another file, counts for nothing.
    for (std::string of : {earlier, std::string("file 14 1 2\n")}) {
        remove_send_progress(file.c_str());
        dir.write(".quorad-parts.msg", of + "parts 3\naccepted 0 1\naccepted 1 2\naccepted 2 3\n");
        if (of == earlier) {
            ASSERT_EQ(chown(old_record.c_str(), 65534, 65534), 0);
        }
        EXPECT_EQ(load_send_progress(file.c_str(), again), 0);
        EXPECT_FALSE(file_exists(old_record));
    }
}

// The result block's rewrite gives the file a new inode: the record is tied to
// the new file before it takes the name, so a kill before the move resumes.
TEST(SendProgress, TheRecordFollowsTheFileThroughItsRewrite)
{
    test_dir dir;
    std::string file = dir.write("msg", "To: 1\n\nhello\n");
    send_progress p = all_accepted();
    ASSERT_EQ(save_send_progress(file.c_str(), p), 1);
    struct tie {
        static int made(int fd, void *context)
        {
            auto *t = static_cast<std::pair<std::string, send_progress *> *>(context);
            return send_progress_add_file(t->first.c_str(), *t->second, fd);
        }
    };
    std::pair<std::string, send_progress *> context(file, &p);
    ASSERT_EQ(rewrite_header_before_move(file.c_str(), nullptr, nullptr, "Sent: now\n", 0, tie::made, &context), 0);
    EXPECT_EQ(read_text_file(file), "To: 1\nSent: now\n\nhello\n");
    send_progress read;
    ASSERT_EQ(load_send_progress(file.c_str(), read), 1);
    EXPECT_EQ(read.accepted, p.accepted);
    // Without the tie the rewritten file is another file.
    ASSERT_EQ(rewrite_header_before_move(file.c_str(), nullptr, nullptr, "Sent: later\n", 0), 0);
    EXPECT_EQ(load_send_progress(file.c_str(), read), 0);

    // A record of the earlier form, all parts accepted: the tie writes it in this form first.
    struct stat sb;
    ASSERT_EQ(stat(file.c_str(), &sb), 0);
    dir.write(".quorad-parts.msg", "file 1 2 " + std::to_string(sb.st_ino) +
                                       "\nreference 5\nparts 2\naccepted 0 1\naccepted 1 2\n");
    send_progress old;
    ASSERT_EQ(load_send_progress(file.c_str(), old), 1);
    std::pair<std::string, send_progress *> old_context(file, &old);
    ASSERT_EQ(rewrite_header_before_move(file.c_str(), nullptr, nullptr, "Sent: again\n", 0, tie::made, &old_context),
              0);
    EXPECT_FALSE(file_exists(dir / ".quorad-parts.msg"));
    ASSERT_EQ(load_send_progress(file.c_str(), read), 1);
    EXPECT_EQ(read.accepted, (std::vector<int>{1, 1}));
}

// A record that cannot be written is said once while it lasts, with an alarm.
TEST(SendProgress, ARecordThatCannotBeWrittenIsSaidOnce)
{
    set_defaults();   // no alarm handler that would repeat the lines
    test_dir dir;
    std::string file = dir.write("msg", "To: 1\n\nhello\n");
    std::string log = dir / "log";
    open_log(log.c_str(), LOG_DAEMON, 7);
    // A directory in the record's place: neither created nor replaced.
    ASSERT_EQ(mkdir(send_progress_path(file.c_str()).c_str(), 0755), 0);
    send_progress p = all_accepted();
    EXPECT_EQ(save_send_progress(file.c_str(), p), 0);
    EXPECT_EQ(save_send_progress(file.c_str(), p), 0);
    ASSERT_EQ(rmdir(send_progress_path(file.c_str()).c_str()), 0);
    EXPECT_EQ(save_send_progress(file.c_str(), p), 1);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    std::string other = dir.write("sub/msg", "To: 1\n\nhello\n");
    ASSERT_EQ(mkdir(send_progress_path(other.c_str()).c_str(), 0755), 0);
    send_progress q = all_accepted();
    EXPECT_EQ(save_send_progress(other.c_str(), q), 0);
    close_log();
    std::string text = read_text_file(log);
    size_t first = text.find("Cannot record the progress of " + file);
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.find("Cannot record the progress of " + file, first + 1), std::string::npos) << text;
    // Said again once it had worked in between.
    EXPECT_NE(text.find("Cannot record the progress of " + other), std::string::npos) << text;
}
