// The system-call edge: files of the engine's own by a fixed name are never
// written through a link that someone else left under that name.
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/files.h"
#include "foundation/sys.h"
#include "foundation/test_dir.h"

namespace {

struct planted_case {
    const char *what;
    void (*plant)(const test_dir &dir, const std::string &name);  // what stands under the name
    bool accepted;
};

const planted_case planted[] = {
    {"nothing", [](const test_dir &, const std::string &) {}, true},
    {"a file of its own", [](const test_dir &dir, const std::string &name) { dir.write(name, "old\n"); }, true},
    {"a symbolic link to another file",
     [](const test_dir &dir, const std::string &name) {
         ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / name).c_str()), 0);
     },
     false},
    {"a dangling symbolic link",
     [](const test_dir &dir, const std::string &name) {
         ASSERT_EQ(symlink((dir / "absent").c_str(), (dir / name).c_str()), 0);
     },
     false},
    {"a hard link of another file",
     [](const test_dir &dir, const std::string &name) {
         ASSERT_EQ(link((dir / "victim").c_str(), (dir / name).c_str()), 0);
     },
     false},
    {"a FIFO", [](const test_dir &dir, const std::string &name) { ASSERT_EQ(mkfifo((dir / name).c_str(), 0644), 0); },
     false},
    {"a directory", [](const test_dir &dir, const std::string &name) { dir.mkdir(name); }, false},
};

}  // namespace

TEST(SysFiles, AppendingRefusesWhatPointsElsewhere)
{
    for (const auto &c : planted) {
        SCOPED_TRACE(c.what);
        test_dir dir;
        dir.write("victim", "precious\n");
        c.plant(dir, "info");
        std::string before = c.accepted ? read_text_file(dir / "info") : "";   // a FIFO would block
        int fd = sys_open_append_own((dir / "info").c_str(), 0644);
        EXPECT_EQ(fd >= 0, c.accepted) << sys_error();
        if (fd >= 0) {
            EXPECT_TRUE(sys_write_full(fd, "note\n", 5));
            close(fd);
            EXPECT_EQ(read_text_file(dir / "info"), before + "note\n");
        } else {
            EXPECT_NE(strstr(sys_error(), dir.path().c_str()), nullptr) << sys_error();
        }
        EXPECT_EQ(read_text_file(dir / "victim"), "precious\n");
        EXPECT_FALSE(file_exists(dir / "absent"));
    }
}

TEST(SysFiles, AFreshFileReplacesWhateverLinkStoodThere)
{
    for (const auto &c : planted) {
        if (std::string(c.what) == "a directory")
            continue;   // rename cannot put a file over a directory: a plain failure
        SCOPED_TRACE(c.what);
        test_dir dir;
        dir.write("victim", "precious\n");
        c.plant(dir, "quorad.pid");
        ASSERT_EQ(write_fresh_file((dir / "quorad.pid").c_str(), "123\n", 4, 0644), 1);
        struct stat sb;
        ASSERT_EQ(lstat((dir / "quorad.pid").c_str(), &sb), 0);
        EXPECT_TRUE(S_ISREG(sb.st_mode));
        EXPECT_EQ(sb.st_nlink, 1u);
        EXPECT_EQ(sb.st_mode & 07777, 0644u);
        EXPECT_EQ(read_text_file(dir / "quorad.pid"), "123\n");
        EXPECT_EQ(read_text_file(dir / "victim"), "precious\n");
        EXPECT_FALSE(file_exists(dir / "absent"));
    }
}
