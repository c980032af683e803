// The durable progress record of a message file: what a restarted handler
// reads back, and what it does with records it cannot use.
#include <gtest/gtest.h>

#include <string>

#include "foundation/test_dir.h"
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
    EXPECT_TRUE(file_exists(dir / ".quorad-parts.msg"));

    send_progress read;
    ASSERT_EQ(load_send_progress(file.c_str(), read), 1);
    EXPECT_EQ(read.parts, 3);
    EXPECT_EQ(read.concatenation_reference, 77);
    EXPECT_EQ(read.pending, 2);
    EXPECT_EQ(read.accepted, (std::vector<int>{1, 1, 0}));
    // An accepted part without a modem reference stays accepted, with an empty one.
    EXPECT_EQ(read.references, (std::vector<std::string>{"12", "", ""}));

    remove_send_progress(file.c_str());
    EXPECT_FALSE(file_exists(dir / ".quorad-parts.msg"));
    EXPECT_EQ(load_send_progress(file.c_str(), read), 0);
}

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
        dir.write(".quorad-parts.msg", r.record);
        send_progress read;
        EXPECT_EQ(load_send_progress(file.c_str(), read), r.loaded);
        EXPECT_EQ(file_exists(dir / ".quorad-parts.msg"), r.loaded == 1);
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
    std::string record = dir / ".quorad-parts.msg";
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
        dir.write(".quorad-parts.msg", cut);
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
        dir.write(".quorad-parts.msg", after);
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
