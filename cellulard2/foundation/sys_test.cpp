/*
 * Exercises the system-call wrappers against the real kernel in temporary directories. The first
 * group checks the shared convention: descriptors are close-on-exec, failures keep errno and name
 * the call, and owners close exactly what they hold. The second group runs a single table of
 * planted objects, such as links, a FIFO and a directory, through appending, replacing and
 * reading, and checks each time that the file a link points to is unharmed.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <chrono>
#include <csignal>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

#include "foundation/files.h"
#include "foundation/sys.h"
#include "foundation/test_dir.h"

// Also false for a descriptor that is not open, because fcntl then gives -1.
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
    // These owners outlive the loop, so the raw descriptors that the lambdas return are still open
    // when the flag is read.
    std::vector<unique_fd> fds;
    std::vector<unique_file> files;
    std::vector<unique_dir> dirs;
    const opener openers[] = {
        {"open",
         [&] {
             fds.emplace_back(sys_open(file.c_str(), O_RDONLY));
             return fds.back().get();
         }},
        {"open_stream r",
         [&] {
             files.emplace_back(sys_open_stream(file.c_str(), "r"));
             // A null stream becomes -1, so the assertion in the loop prints sys_error() instead
             // of fileno being called on null.
             return files.back() ? fileno(files.back().get()) : -1;
         }},
        {"open_stream a",
         [&] {
             files.emplace_back(sys_open_stream(file.c_str(), "a"));
             return files.back() ? fileno(files.back().get()) : -1;
         }},
        {"opendir",
         [&] {
             dirs.emplace_back(sys_opendir(dir.path().c_str()));
             return dirs.back() ? dirfd(dirs.back().get()) : -1;
         }},
        {"mkstemp",
         [&] {
             std::string pattern = dir / "t.XXXXXX";
             fds.emplace_back(sys_mkstemp(&pattern[0]));
             return fds.back().get();
         }},
        {"pipe",
         [&] {
             int ends[2];
             if (sys_pipe(ends) < 0)
                 return -1;
             fds.emplace_back(ends[1]);
             fds.emplace_back(ends[0]);
             // One entry has to vouch for two descriptors: the write end is checked here and the
             // read end by the loop. If the write end lacks the flag, the -1 fails the case.
             return close_on_exec(ends[1]) ? ends[0] : -1;
         }},
        {"dup",
         [&] {
             fds.emplace_back(sys_dup(1));
             return fds.back().get();
         }},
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
    // The parent directory is absent too, so calls that would create a file, such as mkstemp, also
    // fail with ENOENT.
    std::string missing = dir / "missing/x";
    std::string text;
    struct stat sb;
    char link[64];
    struct {
        const char *expected;
        std::function<bool()> fails;
    } cases[] = {
        {"open(", [&] { return sys_open(missing.c_str(), O_RDONLY) == -1; }},
        {"fopen(", [&] { return sys_open_stream(missing.c_str(), "r") == nullptr; }},
        {"opendir(", [&] { return sys_opendir(missing.c_str()) == nullptr; }},
        {"unlink(", [&] { return sys_unlink(missing.c_str()) == -1; }},
        {"rename(", [&] { return sys_rename(missing.c_str(), (dir / "y").c_str()) == -1; }},
        {"open(", [&] { return sys_read_file(missing.c_str(), text, 4096) == -1; }},
        {"stat(", [&] { return sys_stat(missing.c_str(), &sb) == -1; }},
        {"lstat(", [&] { return sys_lstat(missing.c_str(), &sb) == -1; }},
        {"access(", [&] { return sys_access(missing.c_str(), F_OK) == -1; }},
        {"chmod(", [&] { return sys_chmod(missing.c_str(), 0600) == -1; }},
        {"readlink(", [&] { return sys_readlink(missing.c_str(), link, sizeof link) == -1; }},
        {"mkstemp(",
         [&] {
             std::string pattern = missing + ".XXXXXX";
             return sys_mkstemp(&pattern[0]) == -1;
         }},
    };
    for (auto &c : cases) {
        // Cleared so that ENOENT can only come from the call under test and not from the case
        // before it.
        errno = 0;
        ASSERT_TRUE(c.fails()) << c.expected;
        EXPECT_EQ(errno, ENOENT) << c.expected;
        std::string error = sys_error();
        // Looking only at position 0 makes this a prefix test. A plain search would not do, since
        // "fopen(" contains "open(" at position 1.
        EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
        EXPECT_NE(error.find(missing), std::string::npos) << error;
        EXPECT_NE(error.find(strerror(ENOENT)), std::string::npos) << error;
    }
    // A marker value: both quiet calls below fail with errors of their own, and neither may
    // replace it.
    errno = EPERM;
    sys_unlink_quietly(missing.c_str());
    // The argument is -1073741825, which names process group 1073741825, far above the largest pid
    // Linux hands out. Signal 0 delivers nothing and only tests for existence.
    sys_kill_quietly(-1 - (1 << 30), 0);   // no such process group
    EXPECT_EQ(errno, EPERM);
}

// The end of a directory is no failure; the nap is cut short by a handled signal.
TEST(SystemCalls, DirectoryEndAndNapsLeaveErrnoAlone)
{
    test_dir dir;
    dir.write("f", "x");
    unique_dir d(sys_opendir(dir.path().c_str()));
    ASSERT_TRUE(d) << sys_error();
    int entries = 0;
    // A stale error set on purpose: it has to be 0 after the loop, which shows that sys_readdir
    // clears it before each read.
    errno = EBADF;
    while (sys_readdir(d.get()))
        entries++;
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(entries, 3);   // ".", ".." and f

    struct sigaction on_alarm = {}, saved;
    // The handler may be empty but must exist, because the default action of SIGALRM would end the
    // test process. Its return is what interrupts the sleep.
    on_alarm.sa_handler = [](int) {};
    ASSERT_EQ(sigaction(SIGALRM, &on_alarm, &saved), 0);
    // Fires once, after 20000 microseconds; the zero interval keeps it from repeating.
    struct itimerval soon = {{0, 0}, {0, 20000}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &soon, nullptr), 0);
    auto started = std::chrono::steady_clock::now();
    // The nap asks for 30 seconds and the limit below is 20, so a nap that was resumed after the
    // signal would fail, while a slow machine still has ample room.
    sys_nap_usec(30LL * 1000000);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));   // woken, not resumed
    sigaction(SIGALRM, &saved, nullptr);
}

TEST(SystemCalls, SuccessGivesZeroOrTheResult)
{
    test_dir dir;
    std::string path = dir / "f";
    unique_fd fd(sys_open(path.c_str(), O_WRONLY | O_CREAT, 0644));
    ASSERT_TRUE(fd);
    EXPECT_EQ(sys_write_full(fd.get(), "abc", 3), 0);
    EXPECT_EQ(sys_fsync(fd.get()), 0);
    // release empties the owner first, so its destructor does not close the same number a second
    // time.
    EXPECT_EQ(sys_close(fd.release()), 0);
    std::string text;
    EXPECT_EQ(sys_read_file(path.c_str(), text, 4096), 0);
    EXPECT_EQ(text, "abc");
    unique_fd in(sys_open(path.c_str(), O_RDONLY));
    char buffer[8];
    // 8 bytes are asked for and the file has 3: reaching the end early is a short result, not an
    // error.
    EXPECT_EQ(sys_read_full(in.get(), buffer, sizeof buffer), 3);
    EXPECT_EQ(sys_fsync_dir_of(path.c_str()), 0);
    // The checked open hands back the status it checked.
    struct stat seen, now;
    unique_fd checked(sys_open_checked(path.c_str(), O_RDONLY, 0, false, &seen));
    ASSERT_TRUE(checked) << sys_error();
    ASSERT_EQ(fstat(checked.get(), &now), 0);
    EXPECT_EQ(seen.st_ino, now.st_ino);
    EXPECT_EQ(seen.st_size, 3);
    // Cleared so that the inode compared below must have been filled in by the stream variant.
    seen = {};
    unique_file stream(sys_open_stream_checked(path.c_str(), false, &seen));
    ASSERT_TRUE(stream) << sys_error();
    EXPECT_EQ(seen.st_ino, now.st_ino);

    // The no-replace rename moves onto a free name only.
    std::string other = dir.write("other", "keep");
    EXPECT_EQ(sys_rename_noreplace(path.c_str(), other.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_text_file(other), "keep");
    EXPECT_EQ(sys_rename_noreplace(path.c_str(), (dir / "moved").c_str()), 0);
    EXPECT_EQ(sys_unlink((dir / "moved").c_str()), 0);
}

// The owners close what they hold, and a stream made of a descriptor takes it over.
TEST(SystemCalls, OwnersCloseWhatTheyHold)
{
    test_dir dir;
    std::string path = dir.write("f", "x");
    int raw;
    {
        unique_fd fd(sys_open(path.c_str(), O_RDONLY));
        // The bare number is remembered so that it can be probed once its owner is gone. A closed
        // descriptor makes F_GETFD fail with -1, as long as nothing reuses the number in between.
        raw = fd.get();
        unique_file stream(sys_stream_of(std::move(fd), "r"));
        ASSERT_TRUE(stream);
        // The move into the parameter left this owner empty, so the block's end closes the
        // descriptor once, through the stream.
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

// Files of the engine's own by a fixed name are never written through a link
// that someone else left under that name.
namespace {

// One row describes what already stands under a name before the code under test uses it. plant
// expects a file called "victim" in the directory, which the tests write first. accepted says
// whether appending should work.
struct planted_case {
    const char *what;
    void (*plant)(const test_dir &dir, const std::string &name);   // what stands under the name
    bool accepted;
};

const planted_case planted[] = {
    {"nothing", [](const test_dir &, const std::string &) {}, true},
    {"a file of its own", [](const test_dir &dir, const std::string &name) { dir.write(name, "old\n"); },
     true},
    {"a symbolic link to another file",
     [](const test_dir &dir, const std::string &name) {
         ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / name).c_str()), 0);
     },
     false},
    {"a dangling symbolic link",
     [](const test_dir &dir, const std::string &name) {
         // "absent" is never created by the tests. An open with O_CREAT that followed this link
         // would create it, which the checks for that name would reveal.
         ASSERT_EQ(symlink((dir / "absent").c_str(), (dir / name).c_str()), 0);
     },
     false},
    {"a hard link of another file",
     [](const test_dir &dir, const std::string &name) {
         ASSERT_EQ(link((dir / "victim").c_str(), (dir / name).c_str()), 0);
     },
     false},
    {"a FIFO",
     [](const test_dir &dir, const std::string &name) { ASSERT_EQ(mkfifo((dir / name).c_str(), 0644), 0); },
     false},
    {"a directory", [](const test_dir &dir, const std::string &name) { dir.mkdir(name); }, false},
};

}   // namespace

TEST(SysFiles, AppendingRefusesWhatPointsElsewhere)
{
    for (const auto &c : planted) {
        SCOPED_TRACE(c.what);
        // A new directory per row, so that nothing planted for one case is left for the next.
        test_dir dir;
        dir.write("victim", "precious\n");
        c.plant(dir, "info");
        std::string before = c.accepted ? read_text_file(dir / "info") : "";   // a FIFO would block
        int fd = sys_open_append_own((dir / "info").c_str(), 0644);
        EXPECT_EQ(fd >= 0, c.accepted) << sys_error();
        if (fd >= 0) {
            EXPECT_EQ(sys_write_full(fd, "note\n", 5), 0);
            close(fd);
            // For a file that held "old\n" the result has to be "old\nnote\n": appended to, not
            // truncated.
            EXPECT_EQ(read_text_file(dir / "info"), before + "note\n");
        } else {
            // A refusal decided by the wrapper's own checks has to name the path just as a failed
            // system call does.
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
        ASSERT_EQ(write_fresh_file((dir / "quorad.pid").c_str(), "123\n", 4, 0644), 0);
        struct stat sb;
        ASSERT_EQ(lstat((dir / "quorad.pid").c_str(), &sb), 0);
        EXPECT_TRUE(S_ISREG(sb.st_mode));
        // Writing in place through the hard link would leave a count of 2, so 1 shows that a
        // separate file now has the name.
        EXPECT_EQ(sb.st_nlink, 1u);
        // The mask removes the file type bits and leaves the permissions, which must be exactly
        // those asked for.
        EXPECT_EQ(sb.st_mode & 07777, 0644u);
        EXPECT_EQ(read_text_file(dir / "quorad.pid"), "123\n");
        EXPECT_EQ(read_text_file(dir / "victim"), "precious\n");
        EXPECT_FALSE(file_exists(dir / "absent"));
    }
}

// Reading a file that someone else may have planted: whatever stands there, the
// reader gets a regular file's bytes or a plain refusal, at once.
TEST(SysFiles, CheckedReadsRefuseWhatIsNoPlainFile)
{
    for (const auto &c : planted) {
        SCOPED_TRACE(c.what);
        test_dir dir;
        dir.write("victim", "precious\n");
        c.plant(dir, "record");
        // Appending creates a file where nothing stands, but a read has nothing to open, so that
        // row changes sides here.
        bool readable = c.accepted && std::string(c.what) != "nothing";
        std::string text;
        int r = sys_read_file((dir / "record").c_str(), text, 4096);
        EXPECT_EQ(r == 0, readable) << sys_error();
        if (r != 0) {
            EXPECT_TRUE(text.empty());
        }
        unique_file f(sys_open_stream_checked((dir / "record").c_str()));
        EXPECT_EQ(bool(f), readable) << sys_error();
    }
    test_dir dir;
    std::string text;
    // A device that never ends is refused before a byte is read.
    EXPECT_EQ(sys_read_file("/dev/zero", text, 4096), -1);
    EXPECT_EQ(errno, EINVAL);
    // Larger than asked: refused whole, nothing half read.
    std::string big = dir.write("big", std::string(5000, 'x'));
    EXPECT_EQ(sys_read_file(big.c_str(), text, 4096), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_TRUE(text.empty());
    // The limit is inclusive: 5000 bytes pass with a maximum of 5000.
    EXPECT_EQ(sys_read_file(big.c_str(), text, 5000), 0);
    EXPECT_EQ(text.size(), 5000u);
    // The engine's own hidden files must be its own.
    if (geteuid() == 0) {
        // Giving a file away needs root, hence the condition around this part.
        ASSERT_EQ(chown(big.c_str(), 65534, 65534), 0);
        EXPECT_EQ(sys_read_file(big.c_str(), text, 5000, true), -1);
        EXPECT_EQ(errno, EPERM);
        EXPECT_NE(strstr(sys_error(), "another user"), nullptr) << sys_error();
        // The same file reads well without the ownership test, so the refusal above came from that
        // test alone.
        EXPECT_EQ(sys_read_file(big.c_str(), text, 5000, false), 0);
    }
}
