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
