#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>

#include "foundation/sys.h"
#include "foundation/test_dir.h"

static bool close_on_exec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC);
}

// No descriptor the layer opens may reach a hook.
TEST(SystemCalls, EveryOpenerSetsCloseOnExec)
{
    test_dir dir;
    std::string file = dir.write("f", "text\n");
    struct opener {
        const char *name;
        std::function<int()> make;   // a descriptor that stays open until the test ends
    };
    std::vector<unique_fd> fds;
    std::vector<unique_file> files;
    std::vector<unique_dir> dirs;
    const opener openers[] = {
        {"open", [&] { fds.emplace_back(sys_open(file.c_str(), O_RDONLY)); return fds.back().get(); }},
        {"open_stream r", [&] {
             files.emplace_back(sys_open_stream(file.c_str(), "r"));
             return files.back() ? fileno(files.back().get()) : -1;
         }},
        {"open_stream a", [&] {
             files.emplace_back(sys_open_stream(file.c_str(), "a"));
             return files.back() ? fileno(files.back().get()) : -1;
         }},
        {"opendir", [&] {
             dirs.emplace_back(sys_opendir(dir.path().c_str()));
             return dirs.back() ? dirfd(dirs.back().get()) : -1;
         }},
        {"mkstemp", [&] {
             std::string pattern = dir / "t.XXXXXX";
             fds.emplace_back(sys_mkstemp(&pattern[0]));
             return fds.back().get();
         }},
        {"pipe", [&] {
             int ends[2];
             if (sys_pipe(ends) < 0)
                 return -1;
             fds.emplace_back(ends[1]);
             fds.emplace_back(ends[0]);
             return close_on_exec(ends[1]) ? ends[0] : -1;
         }},
        {"dup", [&] { fds.emplace_back(sys_dup(1)); return fds.back().get(); }},
    };
    for (const opener &o : openers) {
        int fd = o.make();
        ASSERT_GE(fd, 0) << o.name << ": " << sys_error();
        EXPECT_TRUE(close_on_exec(fd)) << o.name;
    }
}

// A failure gives -1 (or no pointer), keeps errno and names the call and its path.
TEST(SystemCalls, FailureNamesTheCallAndKeepsErrno)
{
    test_dir dir;
    std::string missing = dir / "missing/x";
    std::string text;
    struct {
        const char *expected;
        std::function<bool()> fails;
    } cases[] = {
        {"open(", [&] { return sys_open(missing.c_str(), O_RDONLY) == -1; }},
        {"fopen(", [&] { return sys_open_stream(missing.c_str(), "r") == nullptr; }},
        {"opendir(", [&] { return sys_opendir(missing.c_str()) == nullptr; }},
        {"unlink(", [&] { return sys_unlink(missing.c_str()) == -1; }},
        {"rename(", [&] { return sys_rename(missing.c_str(), (dir / "y").c_str()) == -1; }},
        {"open(", [&] { return sys_read_file(missing.c_str(), text) == -1; }},
        {"mkstemp(", [&] {
             std::string pattern = missing + ".XXXXXX";
             return sys_mkstemp(&pattern[0]) == -1;
         }},
    };
    for (auto &c : cases) {
        errno = 0;
        ASSERT_TRUE(c.fails()) << c.expected;
        EXPECT_EQ(errno, ENOENT) << c.expected;
        std::string error = sys_error();
        EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
        EXPECT_NE(error.find(missing), std::string::npos) << error;
        EXPECT_NE(error.find(strerror(ENOENT)), std::string::npos) << error;
    }
    errno = EPERM;
    sys_unlink_quietly(missing.c_str());
    EXPECT_EQ(errno, EPERM);
}

TEST(SystemCalls, SuccessGivesZeroOrTheResult)
{
    test_dir dir;
    std::string path = dir / "f";
    unique_fd fd(sys_open(path.c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(fd);
    EXPECT_EQ(sys_write_full(fd.get(), "abc", 3), 0);
    EXPECT_EQ(sys_fsync(fd.get()), 0);
    EXPECT_EQ(sys_close(fd.release()), 0);
    std::string text;
    EXPECT_EQ(sys_read_file(path.c_str(), text), 0);
    EXPECT_EQ(text, "abc");
    unique_fd in(sys_open(path.c_str(), O_RDONLY));
    char buffer[8];
    EXPECT_EQ(sys_read_full(in.get(), buffer, sizeof buffer), 3);
    EXPECT_EQ(sys_fsync_dir_of(path.c_str()), 0);
    EXPECT_EQ(sys_unlink(path.c_str()), 0);
}

// The owners close what they hold, and a stream made of a descriptor takes it over.
TEST(SystemCalls, OwnersCloseWhatTheyHold)
{
    test_dir dir;
    std::string path = dir.write("f", "x");
    int raw;
    {
        unique_fd fd(sys_open(path.c_str(), O_RDONLY));
        raw = fd.get();
        unique_file stream(sys_stream_of(std::move(fd), "r"));
        ASSERT_TRUE(stream);
        EXPECT_FALSE(fd);
        EXPECT_EQ(fgetc(stream.get()), 'x');
        unique_file moved(std::move(stream));
        EXPECT_FALSE(stream);
        EXPECT_TRUE(close_on_exec(raw));
    }
    EXPECT_EQ(fcntl(raw, F_GETFD), -1);

    // A write-only descriptor cannot become a reading stream: it is closed, not leaked.
    unique_fd fd(sys_open(path.c_str(), O_WRONLY));
    raw = fd.get();
    EXPECT_EQ(sys_stream_of(std::move(fd), "r+"), nullptr);
    EXPECT_EQ(fcntl(raw, F_GETFD), -1);

    {
        unique_dir d(sys_opendir(dir.path().c_str()));
        ASSERT_TRUE(d);
        raw = dirfd(d.get());
    }
    EXPECT_EQ(fcntl(raw, F_GETFD), -1);
}
