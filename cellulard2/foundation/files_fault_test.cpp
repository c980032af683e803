// The file layer under failing calls: a failing fsync, a short write, a full
// disk, a failing rename or link. Each call reports the failure, the old file
// stays whole, and nothing of the attempt is left in the directory.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "foundation/files.h"
#include "foundation/files_test_support.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/test_dir.h"
#include "foundation/text.h"
#include "support/dir_list.h"
#include "support/fault_fs.h"

namespace {

const char old_text[] = "To: 358401234567\n\nthe old file\n";

class FileFaults : public ::testing::Test {
protected:
    void SetUp() override { set_defaults(); }
    void TearDown() override { fault_clear(); }
    test_dir dir;
};

// Every way the file layer writes a file: the failure is reported, the old
// file (or no file) stays, no temporary is left.
TEST_F(FileFaults, EveryWriteReportsTheFailureAndLeavesTheOldFileWhole)
{
    const std::string fresh(3 * 65536 + 17, 'n');
    const struct {
        const char *what;
        bool exists_before;
        fault_call publish;   // the call that gives the file its name
        int (*write)(const std::string &path, const std::string &data);
    } writers[] = {
        {"replace", true, FAULT_RENAME,
         [](const std::string &p, const std::string &d) {
             return replace_file_atomically(p.c_str(), d.data(), d.size());
         }},
        {"replace in pieces", true, FAULT_RENAME,
         [](const std::string &p, const std::string &d) {
             return replace_file_streamed(p.c_str(), [&](int fd) {
                 for (size_t at = 0; at < d.size(); at += 4096)
                     if (write(fd, d.data() + at, std::min<size_t>(4096, d.size() - at)) < 0)
                         return -1;
                 return 0;
             });
         }},
        {"fresh file", true, FAULT_RENAME,
         [](const std::string &p, const std::string &d) {
             return write_fresh_file(p.c_str(), d.data(), d.size(), 0644);
         }},
        {"new name", false, FAULT_LINK,
         [](const std::string &p, const std::string &d) {
             return create_file_exclusively(p.c_str(), d.data(), d.size());
         }},
    };
    for (const auto &w : writers)
        for (const fault_case &f : standard_faults) {
            SCOPED_TRACE(std::string(w.what) + ", " + f.what);
            if ((f.call == FAULT_RENAME || f.call == FAULT_LINK) && f.call != w.publish)
                continue;
            std::string spool = dir.mkdir(std::string(w.what) + "-" + f.what);
            std::string path = spool + "/msg";
            if (w.exists_before)
                dir.write(path.substr(dir.path().size() + 1), old_text);
            fault_arm(spool, f.call, f.error, f.short_first);
            int result = w.write(path, fresh);
            int hits = fault_hits();
            fault_clear();
            EXPECT_GT(hits, 0) << "the call was never made";
            EXPECT_EQ(result, -1);
            if (w.exists_before) {
                EXPECT_EQ(read_text_file(path), old_text);
            }
            EXPECT_EQ(all_names(spool),
                      w.exists_before ? std::vector<std::string>{"msg"} : std::vector<std::string>{});
        }
}

// A move or copy of a message file that fails part way: a failure (with the
// lock not taken when the name's lock file could not be written), the source
// whole and in place, nothing in the target directory, both on one file
// system (a rename) and across two (a copy).
TEST_F(FileFaults, AFailedMoveOrCopyLeavesTheSourceAndNothingElse)
{
    copy_text(process_title, sizeof process_title, "LTE1");
    char other_fs[] = "/dev/shm/cd2-faults.XXXXXX";
    struct stat here, there;
    bool across = mkdtemp(other_fs) && stat(dir.path().c_str(), &here) == 0 && stat(other_fs, &there) == 0 &&
                  here.st_dev != there.st_dev;
    std::vector<std::string> targets = {dir.mkdir("checked")};
    if (across)
        targets.push_back(other_fs);
    std::string source = dir.mkdir("outgoing") + "/msg1";
    for (const std::string &target : targets)
        for (int copy = 0; copy <= 1; copy++)
            for (const fault_case &f : standard_faults) {
                SCOPED_TRACE(target + (copy ? ", copy, " : ", move, ") + f.what);
                dir.write("outgoing/msg1", old_text);
                char new_path[4096] = "x";
                terminate = 1;   // no pauses between the tries of a move
                fault_arm(target, f.call, f.error, f.short_first);
                move_result met;
                int result = outcome(copy ? copy_file_locked(source.c_str(), target.c_str(), how(1, 0, ""),
                                                             new_path, sizeof new_path, &met)
                                          : move_file_locked(source.c_str(), target.c_str(), how(1, 0, ""),
                                                             new_path, sizeof new_path, &met),
                                     met);
                int hits = fault_hits();
                fault_clear();
                terminate = 0;
                // A rename within one file system writes nothing; the last step is a link or a rename.
                bool must = f.call == FAULT_WRITE || f.call == FAULT_FSYNC ? copy || target != targets[0]
                                                                           : f.call == FAULT_RENAME && !copy;
                if (hits == 0) {
                    EXPECT_FALSE(must) << "the call was never made";
                    EXPECT_EQ(result, 0);
                    sys_unlink_quietly((target + "/msg1").c_str());
                    continue;
                }
                // 1: the lock file of the name could not be written either.
                EXPECT_TRUE(result == 2 || (result == 1 && f.call == FAULT_WRITE)) << result;
                EXPECT_EQ(new_path[0], 0);
                EXPECT_EQ(read_text_file(source), old_text);
                EXPECT_EQ(all_names(target), std::vector<std::string>{});
            }
    if (across)
        rmdir(other_fs);
    copy_text(process_title, sizeof process_title, "quorad");
}

// A lock of the new name that cannot be removed does not undo the move: it is a
// success that says so, and the file is in place with its new path given.
TEST_F(FileFaults, AMoveWhoseLockStaysIsPlaced)
{
    std::string target = dir.mkdir("checked");
    std::string source = dir.mkdir("outgoing") + "/msg1";
    for (int keep = 0; keep <= 1; keep++) {
        SCOPED_TRACE(keep ? "name kept" : "unique name");
        dir.write("outgoing/msg1", old_text);
        char new_path[4096];
        move_result met;
        fault_arm(target + "/", FAULT_UNLINK, EIO);
        int result = move_file_locked(source.c_str(), target.c_str(), how(keep, 0, "LTE1"), new_path,
                                      sizeof new_path, &met);
        fault_clear();
        EXPECT_EQ(outcome(result, met), 3);
        EXPECT_FALSE(file_exists(source));
        EXPECT_EQ(read_text_file(new_path), old_text);
        EXPECT_TRUE(file_exists(std::string(new_path) + ".LOCK"));
        sys_unlink_quietly((std::string(new_path) + ".LOCK").c_str());
        sys_unlink_quietly(new_path);
    }
}

}   // namespace
