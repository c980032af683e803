// Spool file pick-up against real directories.
#include "spooler/msgfiles/pickup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "spooler/spooler_test_support.h"
#include "support/engine.h"
#include "support/engine_poll.h"
#include "support/temp_dir.h"

namespace {

struct spool_file {
    const char *name;
    const char *content;
    time_t mtime;
};

const char plain[] = "To: 358401234567\n\nHello there\n";

// In a forked child: another user's rights, so that modes and owners hold.
void become_nobody()
{
    if (setgid(65534) != 0 || setuid(65534) != 0)
        _exit(100);
}

class PickupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_defaults();
        process_id = -1;
        terminate = 0;
        pickup_forget_reported_files();
        pickup_forget_indexes();
        dir = make_temp_dir("cd2-pickup");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { ASSERT_TRUE(remove_tree(dir)); }
    // Empties the directory and resets the settings between the rows of a table.
    void reset()
    {
        std::string command = "rm -rf '" + dir + "'/* '" + dir + "'/.[!.]*";
        ASSERT_EQ(system(command.c_str()), 0);
        set_defaults();
        pickup_forget_reported_files();
    }
    void put(const spool_file &f)
    {
        std::string path = dir + "/" + f.name;
        ASSERT_TRUE(write_text_file(path, f.content));
        struct timespec times[2] = {{f.mtime, 0}, {f.mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    // Names in the order repeated pick-ups return them (each taken away after).
    std::vector<std::string> drain(int trust, int lock)
    {
        std::vector<std::string> order;
        char path[PICKUP_PATH_SIZE];
        while (order.size() < 20 && pick_spool_file(trust, dir.c_str(), path, lock)) {
            std::string full = path;
            order.push_back(full.substr(dir.size() + 1));
            sys_unlink_quietly(path);
            if (lock)
                (void)unlock_file(path);
        }
        return order;
    }

    std::string dir;
};

struct order_case {
    const char *what;
    std::vector<spool_file> files;
    std::vector<std::string> expected;
    bool ignore_priority;
};

TEST_F(PickupTest, ReturnsFilesInOrder)
{
    const char high[] = "To: 1\nPriority: high\n\ntext text\n";
    const char yes[] = "To: 1\nPriority: yes\n\ntext text\n";
    const char no[] = "To: 1\nPriority: no\n\ntext text\n";
    const char in_body[] = "To: 1\n\nPriority: high\n";
    const std::vector<order_case> cases = {
        {"oldest first, then by name",
         {{"b", plain, 100}, {"a", plain, 100}, {"c", plain, 90}},
         {"c", "a", "b"},
         false},
        {"priority before older",
         {{"old1", plain, 10}, {"old2", plain, 20}, {"new", high, 30}},
         {"new", "old1", "old2"},
         false},
        {"priority by a yes word", {{"old", plain, 10}, {"new", yes, 30}}, {"new", "old"}, false},
        {"priority no is plain", {{"old", plain, 10}, {"new", no, 30}}, {"old", "new"}, false},
        {"header after the blank line is body",
         {{"old", plain, 10}, {"new", in_body, 30}},
         {"old", "new"},
         false},
        {"two priority files by age",
         {{"p2", high, 50}, {"plain", plain, 1}, {"p1", high, 40}},
         {"p1", "p2", "plain"},
         false},
        {"priority ignored", {{"old", plain, 10}, {"new", high, 30}}, {"old", "new"}, true},
        {"under 8 bytes is invisible", {{"short", "1234567", 1}, {"eight", "12345678", 2}}, {"eight"}, false},
        {"hidden and lock names",
         {{".dot", plain, 1}, {"LOCKED.x", plain, 1}, {"y.LOCK", plain, 1}, {"z", plain, 5}},
         {"z"},
         false},
        {"more than four candidates",
         {{"f6", plain, 6},
          {"f5", plain, 5},
          {"f4", plain, 4},
          {"f3", plain, 3},
          {"f2", plain, 2},
          {"f1", plain, 1}},
         {"f1", "f2", "f3", "f4", "f5", "f6"},
         false},
    };
    for (const order_case &c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        global_settings.ignore_outgoing_priority = c.ignore_priority;
        for (const spool_file &f : c.files)
            put(f);
        EXPECT_EQ(drain(1, 0), c.expected);
        EXPECT_EQ(drain(0, 1), std::vector<std::string>{}) << "a file was left behind";
    }
}

// Priorities are remembered between scans; a file rewritten in place, even to
// the same size and time stamp, is read again.
TEST_F(PickupTest, RewrittenFileIsReadAgainForItsPriority)
{
    put({"a", plain, 10});
    put({"b", "To: 1\nPriority: nah\n\ntext\n", 20});
    char path[PICKUP_PATH_SIZE];
    ASSERT_TRUE(pick_spool_file(1, dir.c_str(), path, 0));
    EXPECT_EQ(std::string(path), dir + "/a");
    std::string b = dir + "/b";
    FILE *f = sys_open_stream(b.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    fputs("To: 1\nPriority: yes\n\ntext\n", f);
    fclose(f);
    struct timespec times[2] = {{20, 0}, {20, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, b.c_str(), times, 0), 0);
    ASSERT_TRUE(pick_spool_file(1, dir.c_str(), path, 0));
    EXPECT_EQ(std::string(path), b);
}

// Anything but a regular file is skipped and logged once with what it is.
TEST_F(PickupTest, SkipsEverythingButRegularFiles)
{
    std::string log_path = dir + ".log";
    open_log(log_path.c_str(), LOG_DAEMON, 7);
    put({"real", plain, 5});
    ASSERT_EQ(mkdir((dir + "/subdir").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/etc/passwd", (dir + "/link").c_str()), 0);
    EXPECT_EQ(drain(0, 0), std::vector<std::string>{"real"});
    put({"later", plain, 6});
    EXPECT_EQ(drain(1, 0), std::vector<std::string>{"later"});
    pickup_forget_indexes();   // a fresh scan sees them again, and still says nothing new
    EXPECT_EQ(drain(1, 0), std::vector<std::string>{});
    close_log();
    std::string log = read_text_file(log_path);
    sys_unlink_quietly(log_path.c_str());
    const char *odd[][2] = {{"subdir", "a directory"}, {"fifo", "a FIFO"}, {"link", "a symbolic link"}};
    for (const auto &o : odd) {
        std::string line = "Skipping " + dir + "/" + o[0] + ": it is " + o[1] + ", not a regular file";
        size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged twice: " << line;
    }
}

// What changes between two picks (new, older, priority, removed, re-dated,
// locked files) is seen: each pick returns what a fresh scan would, which a
// forked child (it keeps nothing of its parent's scans) tells.
TEST_F(PickupTest, EachPickMatchesAFreshScan)
{
    auto fresh_pick = [&](int lock) {
        int fds[2];
        if (pipe(fds) != 0)
            return std::string("pipe failed");
        pid_t pid = fork();
        if (pid == 0) {
            char path[PICKUP_PATH_SIZE];
            pick_spool_file(1, dir.c_str(), path, lock);
            if (lock && path[0])
                (void)unlock_file(path);
            ssize_t n = write(fds[1], path, strlen(path));
            _exit(n == (ssize_t)strlen(path) ? 0 : 1);
        }
        close(fds[1]);
        std::string got;
        char buffer[512];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            got.append(buffer, (size_t)n);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        return got;
    };
    const char high[] = "To: 1\nPriority: high\n\ntext text\n";
    srandom(18);
    char path[PICKUP_PATH_SIZE];
    for (int step = 0; step < 300; step++) {
        std::string name = "f" + std::to_string(random() % 30);
        std::string file = dir + "/" + name;
        switch (random() % 6) {
        case 0:
        case 1: put({name.c_str(), random() % 5 ? plain : high, (time_t)(random() % 50)}); break;
        case 2: sys_unlink_quietly(file.c_str()); break;
        case 3: {
            struct timespec times[2] = {{(time_t)(random() % 50), 0}, {(time_t)(random() % 50), 0}};
            utimensat(AT_FDCWD, file.c_str(), times, 0);
            break;
        }
        case 4:
            if (is_locked(file.c_str()))
                (void)unlock_file(file.c_str());
            else if (path_exists(file))
                write_text_file(file + ".LOCK", "1 other\n");
            break;
        default: rename(file.c_str(), (dir + "/.hidden").c_str()); break;
        }
        int lock = step % 2;
        std::string expected = fresh_pick(lock);
        int got = pick_spool_file(1, dir.c_str(), path, lock);
        ASSERT_EQ(std::string(path), expected) << "step " << step;
        if (got && lock)
            (void)unlock_file(path);
    }
}

// Another process's lock does not hold the call up, even without a time limit:
// the locked file is passed over for this round.
TEST_F(PickupTest, HeldLocksAreNotWaitedFor)
{
    put({"a", plain, 1});
    put({"b", plain, 2});
    ASSERT_TRUE(write_text_file(dir + "/a.LOCK", "1 other\n"));
    ASSERT_TRUE(write_text_file(dir + "/b.LOCK", "1 other\n"));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        global_settings.max_continuous_sending = 0;
        char path[PICKUP_PATH_SIZE];
        _exit(pick_spool_file(1, dir.c_str(), path, 1) == 0 && !path[0] ? 0 : 1);
    }
    int status = 0;
    bool ended = poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << "pick-up waited for locks that other processes hold";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(PickupTest, DirectoryOrderTakesFirstEntry)
{
    global_settings.spool_directory_order = 1;
    put({"x1", plain, 30});
    put({"x2", "To: 1\nPriority: high\n\nt\n", 20});
    put({"x3", plain, 10});
    std::string first;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') {
            first = e->d_name;
            break;
        }
    closedir(d);
    char path[PICKUP_PATH_SIZE];
    ASSERT_EQ(pick_spool_file(1, dir.c_str(), path, 0), 1);
    EXPECT_EQ(std::string(path), dir + "/" + first);
}

TEST_F(PickupTest, LockedFileIsLeftToItsOwner)
{
    put({"a", plain, 1});
    put({"b", plain, 2});
    ASSERT_TRUE(write_text_file(dir + "/a.LOCK", "1 other\n"));
    char path[PICKUP_PATH_SIZE];
    ASSERT_EQ(pick_spool_file(1, dir.c_str(), path, 1), 1);
    EXPECT_EQ(std::string(path), dir + "/b");
    EXPECT_TRUE(path_exists(dir + "/b.LOCK"));
    // Both taken now: nothing is left, and the call gives up within its limit.
    global_settings.max_continuous_sending = 1;
    EXPECT_EQ(pick_spool_file(1, dir.c_str(), path, 1), 0);
    EXPECT_STREQ(path, "");
}

TEST_F(PickupTest, GrowingFileIsNotTakenFromUntrustedDirectory)
{
    put({"growing", plain, 1});
    std::string path_text = dir + "/growing";
    std::thread writer([&] {
        usleep(150000);
        int fd = sys_open(path_text.c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "more\n", 5), 5);
        close(fd);
    });
    char path[PICKUP_PATH_SIZE];
    EXPECT_EQ(pick_spool_file(0, dir.c_str(), path, 0), 0);
    writer.join();
    EXPECT_EQ(pick_spool_file(0, dir.c_str(), path, 0), 1);
    EXPECT_EQ(std::string(path), path_text);
}

TEST_F(PickupTest, TerminateGivesNoFile)
{
    put({"a", plain, 1});
    terminate = 1;
    char path[PICKUP_PATH_SIZE];
    EXPECT_EQ(pick_spool_file(1, dir.c_str(), path, 1), 0);
    terminate = 0;
    EXPECT_FALSE(path_exists(dir + "/a.LOCK"));
}

// Several processes drain one directory with locks: each file goes to exactly one.
TEST_F(PickupTest, TwoProcessesNeverTakeTheSameFile)
{
    const int files = 40;
    for (int i = 0; i < files; i++) {
        std::string name = "m" + std::to_string(100 + i);
        put({name.c_str(), plain, (time_t)(1000 + i % 3)});
    }
    std::string record = dir + ".taken";
    const int workers = 3;
    std::vector<pid_t> pids;
    for (int w = 0; w < workers; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            global_settings.max_continuous_sending = 2;
            int out = sys_open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            char path[PICKUP_PATH_SIZE];
            while (pick_spool_file(1, dir.c_str(), path, 1)) {
                std::string line = std::string(path) + "\n";
                if (write(out, line.c_str(), line.size()) != (ssize_t)line.size())
                    _exit(2);
                // Taken away while still locked, as a handler moves a sent file.
                if (sys_unlink(path) != 0)
                    _exit(3);
                (void)unlock_file(path);
            }
            _exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string taken = read_text_file(record);
    sys_unlink_quietly(record.c_str());
    std::multiset<std::string> seen;
    size_t start = 0;
    while (start < taken.size()) {
        size_t end = taken.find('\n', start);
        seen.insert(taken.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(seen.size(), (size_t)files);
    for (const std::string &path : seen)
        EXPECT_EQ(seen.count(path), 1u) << path;
    // A claim that found its file gone takes its lock away again.
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    while (struct dirent *e = readdir(d))
        EXPECT_FALSE(spool_name_is_lock(e->d_name)) << e->d_name;
    closedir(d);
}

// Written to after it was indexed, through a descriptor kept open (no change
// event until its writer closes it): the claim sees the new version under the
// lock it took, gives the lock back, and the file's new place counts.
TEST_F(PickupTest, FileChangedUnseenIsLookedAtAgainAndItsLockGiven)
{
    put({"a", plain, 1});
    put({"b", plain, 2});
    char path[PICKUP_PATH_SIZE];
    ASSERT_EQ(pick_spool_file(1, dir.c_str(), path, 0), 1);
    ASSERT_EQ(std::string(path), dir + "/a");
    int fd = sys_open((dir + "/a").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "more\n", 5), 5);   // a's time is now: b is the oldest
    ASSERT_EQ(pick_spool_file(1, dir.c_str(), path, 1), 1);
    EXPECT_EQ(std::string(path), dir + "/b");
    EXPECT_TRUE(path_exists(dir + "/b.LOCK"));
    EXPECT_FALSE(path_exists(dir + "/a.LOCK"));
    close(fd);
}

// An unwritable directory: the lock can never be made. The call must give up
// at once with a log line instead of rescanning for max_continuous_sending.
TEST_F(PickupTest, LockThatCannotBeCreatedEndsTheCall)
{
    put({"a", plain, 1});
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // As an ordinary user, so that the directory's mode holds.
        if (chown(dir.c_str(), 0, 0) != 0 || chmod(dir.c_str(), 0555) != 0)
            _exit(4);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(5);
        global_settings.max_continuous_sending = 0;   // no limit: only the fix ends the call
        char path[PICKUP_PATH_SIZE];
        _exit(pick_spool_file(1, dir.c_str(), path, 1) == 0 ? 0 : 1);
    }
    int status = 0;
    bool ended = poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    chmod(dir.c_str(), 0755);
    ASSERT_TRUE(ended) << "pick-up kept rescanning a directory where no lock can be made";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// As an ordinary user in an untrusted directory: a readable file of another
// owner is taken over under its own name; an unreadable one is reported once.
TEST_F(PickupTest, UntrustedFilesOfOtherOwners)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to create files of another owner";
    put({"denied", plain, 1});
    put({"takeover", plain, 2});
    ASSERT_EQ(chmod((dir + "/denied").c_str(), 0600), 0);
    ASSERT_EQ(chmod((dir + "/takeover").c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    std::string log_path = dir + ".log";   // outside: the log itself would be a candidate
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        become_nobody();
        open_log(log_path.c_str(), LOG_DAEMON, 7);
        int result = 0;
        char path[PICKUP_PATH_SIZE];
        if (pick_spool_file(0, dir.c_str(), path, 0) != 1 || std::string(path) != dir + "/takeover")
            result |= 1;
        struct stat st;
        if (stat(path, &st) != 0 || st.st_uid != 65534 || read_text_file(path) != plain)
            result |= 2;
        sys_unlink_quietly(path);
        if (pick_spool_file(0, dir.c_str(), path, 0) != 0)
            result |= 4;
        if (std::string(pickup_reported_files()) != "*" + dir + "/denied*\n")
            result |= 8;
        close_log();
        _exit(result);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << read_text_file(log_path);
    std::string log = read_text_file(log_path);
    size_t first = log.find("Cannot handle " + dir + "/denied: Access denied.");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("Cannot handle", first + 1), std::string::npos) << "reported twice:\n" << log;
    // No copy is left behind under any name.
    DIR *d = opendir(dir.c_str());
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"denied"}));
    sys_unlink_quietly(log_path.c_str());
}

// A file of another owner with a second link is not taken over (a copy would
// leave the other link behind) and does not hold up the files after it.
TEST_F(PickupTest, ALinkedFileOfAnotherOwnerIsPassedOver)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to create files of another owner";
    put({"linked", plain, 1});
    put({"next", plain, 2});
    ASSERT_EQ(link((dir + "/linked").c_str(), (dir + "/.second-link").c_str()), 0);
    ASSERT_EQ(chmod((dir + "/linked").c_str(), 0644), 0);
    ASSERT_EQ(chmod((dir + "/next").c_str(), 0666), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    std::string log_path = dir + ".log";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        become_nobody();
        open_log(log_path.c_str(), LOG_DAEMON, 7);
        char path[PICKUP_PATH_SIZE];
        int result =
            pick_spool_file(0, dir.c_str(), path, 0) == 1 && std::string(path) == dir + "/next" ? 0 : 1;
        close_log();
        _exit(result);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_text_file(log_path);
    sys_unlink_quietly(log_path.c_str());
}

// A slow writer of another owner keeps its descriptor open between two writes.
// The file must be taken over only once it has settled: a copy made earlier
// would leave the writer's later bytes in the replaced inode, lost.
TEST_F(PickupTest, FileOfAnotherOwnerIsTakenOverOnlyOnceSettled)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to create files of another owner";
    const std::string head = "To: 4912345\n";
    const std::string body = "\nThe rest of the message\n";
    std::string file = dir + "/slow";
    ASSERT_TRUE(write_text_file(file, head));
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    int writer = sys_open(file.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    struct stat original;
    ASSERT_EQ(stat(file.c_str(), &original), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        become_nobody();
        // A call that sees the file grow gives nothing; a later one takes it whole.
        char path[PICKUP_PATH_SIZE];
        int got = 0;
        for (int i = 0; i < 10 && !got; i++)
            got = pick_spool_file(0, dir.c_str(), path, 0);
        _exit(got && std::string(path) == file ? 0 : 1);
    }
    // The second write comes once the file was replaced, or within the settle wait.
    poll_until(
        [&] {
            struct stat st;
            return stat(file.c_str(), &st) != 0 || st.st_ino != original.st_ino;
        },
        200);
    ASSERT_EQ(write(writer, body.data(), body.size()), (ssize_t)body.size());
    close(writer);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_text_file(file), head + body);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << "not taken over";
}

// The priority look opens what the scan saw as a regular file; a FIFO put in
// its place meanwhile must not block the process (no writer ever comes).
TEST_F(PickupTest, PriorityLookNeverBlocksOnAFifo)
{
    std::string fifo = dir + "/swapped";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    int result = run_bounded([&] { return is_priority_file(fifo.c_str()); }, 5000);
    ASSERT_NE(result, -1) << "the priority look blocked on a FIFO";
    EXPECT_EQ(result, 0);
}

// A name whose lock file would be longer than a name may be ("<name>.LOCK")
// can never be locked or moved under its name: it is refused once, into
// failed under a name that fits, or logged once and passed over; the file
// after it is still taken, by the main process and by a handler alike.
TEST_F(PickupTest, NameTooLongForItsLockIsRefusedOnceAndPassedOver)
{
    std::string log_path = dir + ".log";
    std::string failed = dir + ".failed";
    const std::string long_name(255, 'n');
    for (int with_failed = 0; with_failed <= 1; with_failed++)
        for (int lock = 0; lock <= 1; lock++) {
            SCOPED_TRACE(testing::Message() << "failed " << with_failed << ", lock " << lock);
            reset();
            ASSERT_EQ(system(("rm -rf '" + failed + "'").c_str()), 0);
            ASSERT_EQ(mkdir(failed.c_str(), 0755), 0);
            if (with_failed)
                snprintf(global_settings.failed, sizeof global_settings.failed, "%s", failed.c_str());
            open_log(log_path.c_str(), LOG_DAEMON, 7);
            put({long_name.c_str(), plain, 1});
            put({"normal", plain, 2});
            EXPECT_EQ(drain(1, lock), std::vector<std::string>{"normal"});
            put({"later", plain, 3});
            EXPECT_EQ(drain(1, lock), std::vector<std::string>{"later"});
            close_log();
            std::string log = read_text_file(log_path);
            sys_unlink_quietly(log_path.c_str());
            EXPECT_EQ(log.find("File name too long"), std::string::npos) << log;
            std::string long_path = dir + "/" + long_name;
            std::vector<std::string> in_failed;
            DIR *d = opendir(failed.c_str());
            while (struct dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    in_failed.push_back(e->d_name);
            closedir(d);
            size_t first = log.find(long_path);
            EXPECT_NE(first, std::string::npos) << log;
            EXPECT_EQ(log.find(long_path, first + long_path.size()), std::string::npos) << "reported twice\n"
                                                                                        << log;
            if (with_failed) {
                EXPECT_NE(access(long_path.c_str(), F_OK), 0);
                ASSERT_EQ(in_failed.size(), 1u);
                std::string moved = read_text_file(failed + "/" + in_failed[0]);
                EXPECT_NE(moved.find("Fail_reason: Name too long\n"), std::string::npos) << moved;
                EXPECT_NE(moved.find("Original_filename: " + long_name + "\n"), std::string::npos) << moved;
            } else {
                EXPECT_EQ(access(long_path.c_str(), F_OK), 0);
                EXPECT_TRUE(in_failed.empty());
            }
        }
    global_settings.failed[0] = 0;
    ASSERT_EQ(system(("rm -rf '" + failed + "'").c_str()), 0);
}

TEST_F(PickupTest, UnopenableDirectoryStopsTheEngine)
{
    std::string missing = dir + "/missing";
    EXPECT_EXIT(
        {
            char path[PICKUP_PATH_SIZE];
            pick_spool_file(1, missing.c_str(), path, 0);
        },
        ::testing::ExitedWithCode(1), "");
}

struct visibility_case {
    const char *name;
    int hidden;
};

TEST(PickupNames, Visibility)
{
    const visibility_case cases[] = {
        {"msg", 0},   {".msg", 1}, {"LOCKED", 1},  {"LOCKED.msg", 1}, {"msg.LOCK", 1},
        {".LOCK", 1}, {"LOCK", 0}, {"xLOCKED", 0}, {"msg.lock", 0},   {"msg.LOCK.x", 0},
    };
    for (const visibility_case &c : cases)
        EXPECT_EQ(spool_name_is_hidden(c.name), c.hidden) << c.name;
}

TEST_F(PickupTest, FirstUsableFile)
{
    put({"b", plain, 1});
    std::string file = dir + "/b";
    char path[PICKUP_PATH_SIZE];
    snprintf(path, sizeof(path), "%s", file.c_str());
    EXPECT_EQ(first_usable_file(path), 1);
    snprintf(path, sizeof(path), "%s/", dir.c_str());
    EXPECT_EQ(first_usable_file(path), 1);
    EXPECT_EQ(std::string(path), file);
    // A directory path with a "." is never looked into.
    ASSERT_EQ(mkdir((dir + "/a.b").c_str(), 0755), 0);
    ASSERT_TRUE(write_text_file(dir + "/a.b/c", plain));
    snprintf(path, sizeof(path), "%s/a.b/", dir.c_str());
    EXPECT_EQ(first_usable_file(path), 0);
    path[0] = 0;
    EXPECT_EQ(first_usable_file(path), 0);
    snprintf(path, sizeof(path), "%s/none", dir.c_str());
    EXPECT_EQ(first_usable_file(path), 0);
}

}   // namespace
