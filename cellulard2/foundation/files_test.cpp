#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/files.h"
#include "foundation/files_test_support.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/test_dir.h"
#include "foundation/text.h"
#include "spooler/msgfiles/language.h"

static std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

class LockedFiles : public ::testing::Test {
protected:
    test_dir dir;
    std::string from, to, message;
    char new_path[4096];

    void SetUp() override
    {
        set_defaults();
        reset_language();
        copy_text(process_title, sizeof process_title, "LTE1");
        from = dir.mkdir("outgoing");
        to = dir.mkdir("checked");
        message = dir.write("outgoing/msg1", "To: 358401234567\nAlphabet: ISO\n\nHello there\n");
    }
    void TearDown() override { copy_text(process_title, sizeof process_title, "quorad"); }
};

TEST_F(LockedFiles, LockFileHoldsPidAndTitle)
{
    std::string path = dir / "checked/x";
    ASSERT_EQ(lock_file(path.c_str()), 0);
    EXPECT_EQ(read_text_file(path + ".LOCK"), std::to_string(getpid()) + " LTE1\n");
    EXPECT_EQ(lock_file(path.c_str()), -1);
    EXPECT_TRUE(is_locked(path.c_str()));
    EXPECT_EQ(unlock_file(path.c_str()), 0);
    EXPECT_EQ(unlock_file(path.c_str()), -1);
    EXPECT_EQ(lock_file((dir / "nodir/x").c_str()), -1);
}

// Forks count processes that run work(i) at the same instant; their exit
// statuses in order (-1 for one that did not exit normally).
static std::vector<int> race(int count, const std::function<int(int)> &work)
{
    int gate[2];
    std::vector<int> statuses;
    if (pipe(gate) != 0)
        return statuses;
    std::vector<pid_t> children;
    for (int i = 0; i < count; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            close(gate[1]);
            char c;
            ssize_t ignored = read(gate[0], &c, 1);   // released all at once by the close
            (void)ignored;
            _exit(work(i));
        }
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : children) {
        int status = 0;
        bool ended = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status);
        statuses.push_back(ended ? WEXITSTATUS(status) : -1);
    }
    return statuses;
}

// Processes started together race for one lock: exactly one gets it.
TEST_F(LockedFiles, OneOfManyProcessesWinsTheLock)
{
    std::string path = dir / "checked/contended";
    std::vector<int> statuses = race(8, [&](int) { return lock_file(path.c_str()) == 0 ? 0 : 1; });
    ASSERT_EQ(statuses.size(), 8u);
    int winners = 0;
    for (int status : statuses) {
        ASSERT_GE(status, 0);
        winners += status == 0;
    }
    EXPECT_EQ(winners, 1);
}

TEST_F(LockedFiles, MoveKeepingTheName)
{
    chmod(message.c_str(), 0660);
    struct stat before;
    ASSERT_EQ(stat(message.c_str(), &before), 0);
    ASSERT_EQ(move_file_locked(message.c_str(), to.c_str(), how(1, 1, ""), new_path, sizeof new_path), 0);
    EXPECT_EQ(std::string(new_path), dir / "checked/msg1");
    EXPECT_FALSE(file_exists(message));
    // The name is kept, so no Original_filename line.
    EXPECT_EQ(read_text_file(new_path), "To: 358401234567\nAlphabet: ISO\n\nHello there\n");
    EXPECT_EQ(names_in(to), std::vector<std::string>{"msg1"});   // no lock, no temporary
    struct stat sb;
    ASSERT_EQ(stat(new_path, &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0660u);
    // One rename, not a copy and a delete: a crash can never leave two messages.
    EXPECT_EQ(sb.st_ino, before.st_ino);
    EXPECT_TRUE(names_in(from).empty());
}

TEST_F(LockedFiles, MoveUnderAUniqueNameAddsTheOriginalName)
{
    ASSERT_EQ(move_file_locked(message.c_str(), to.c_str(), how(0, 1, "LTE1"), new_path, sizeof new_path), 0);
    std::string name = strrchr(new_path, '/') + 1;
    EXPECT_EQ(name.size(), strlen("LTE1.") + 6) << name;
    EXPECT_EQ(name.compare(0, 5, "LTE1."), 0) << name;
    EXPECT_EQ(read_text_file(new_path),
              "To: 358401234567\nAlphabet: ISO\nOriginal_filename: msg1\n\nHello there\n");
    EXPECT_FALSE(file_exists(message));
    EXPECT_EQ(names_in(to), std::vector<std::string>{name});   // no lock, no temporary

    // No prefix: six characters alone; without the flag no extra line.
    std::string second = dir.write("outgoing/msg2", "To: 1\n\nx\n");
    ASSERT_EQ(move_file_locked(second.c_str(), to.c_str(), how(0, 0, ""), new_path, sizeof new_path), 0);
    EXPECT_EQ(strlen(strrchr(new_path, '/') + 1), 6u);
    EXPECT_EQ(read_text_file(new_path), "To: 1\n\nx\n");
}

// The line goes where the readers see the header end, never into the text that is sent.
TEST_F(LockedFiles, OriginalNameEndsTheHeaderAtAnyBlankLine)
{
    const char *separators[] = {"", "\r", " ", "\t", " \t\r"};
    for (const char *separator : separators) {
        std::string path = dir.write("outgoing/msg2", std::string("To: 1\n") + separator + "\nHello world\n");
        ASSERT_EQ(move_file_locked(path.c_str(), to.c_str(), how(0, 1, ""), new_path, sizeof new_path), 0);
        EXPECT_EQ(read_text_file(new_path),
                  std::string("To: 1\nOriginal_filename: msg2\n") + separator + "\nHello world\n")
            << "separator [" << separator << "]";
    }
}

// A file of the same name in the target is another message: it must survive.
TEST_F(LockedFiles, MoveNeverReplacesAFileOfTheSameName)
{
    std::string existing = dir.write("checked/msg1", "To: 111\n\nolder message\n");
    ASSERT_EQ(move_file_locked(message.c_str(), to.c_str(), how(1, 0, ""), new_path, sizeof new_path), 0);
    EXPECT_EQ(read_text_file(existing), "To: 111\n\nolder message\n");
    EXPECT_NE(std::string(new_path), existing);
    EXPECT_EQ(std::string(new_path).rfind(dir / "checked/msg1.", 0), 0u) << new_path;
    EXPECT_EQ(read_text_file(new_path), "To: 358401234567\nAlphabet: ISO\n\nHello there\n");
    EXPECT_FALSE(file_exists(message));

    // With the flag, the name it had to give up is recorded.
    std::string again = dir.write("outgoing/msg1", "To: 222\n\nthird\n");
    ASSERT_EQ(move_file_locked(again.c_str(), to.c_str(), how(1, 1, ""), new_path, sizeof new_path), 0);
    EXPECT_EQ(read_text_file(new_path), "To: 222\nOriginal_filename: msg1\n\nthird\n");
    EXPECT_EQ(read_text_file(existing), "To: 111\n\nolder message\n");
}

// A held lock of the kept name (a move of another file of that name right now, or a
// lock left behind) must not fail the move: its callers stop the engine when the
// file stays. The file goes in under a unique name; nothing is replaced or lost.
TEST_F(LockedFiles, HeldLockOfTheNameStoresUnderAUniqueName)
{
    const std::string text = "To: 358401234567\nAlphabet: ISO\n\nHello there\n";
    const struct {
        const char *what;
        bool other_file;   // a file of that name is there too
        bool move;
        int add_original_filename;
    } cases[] = {
        {"lock left behind, move", false, true, 0},
        {"lock left behind, move, name recorded", false, true, 1},
        {"lock and file, move", true, true, 0},
        {"lock left behind, copy", false, false, 0},
        {"lock and file, copy, name recorded", true, false, 1},
    };
    for (const auto &c : cases) {
        test_dir d;
        std::string target = d.mkdir("failed");
        d.mkdir("outgoing");
        std::string source = d.write("outgoing/msg1", text);
        std::string other = target + "/msg1";
        d.write("failed/msg1.LOCK", "1 other\n");
        if (c.other_file)
            d.write("failed/msg1", "To: 111\n\nolder message\n");

        int r = c.move ? move_file_locked(source.c_str(), target.c_str(),
                                          how(1, c.add_original_filename, "LTE1"), new_path, sizeof new_path)
                       : copy_file_locked(source.c_str(), target.c_str(),
                                          how(1, c.add_original_filename, "LTE1"), new_path, sizeof new_path);
        ASSERT_EQ(r, 0) << c.what;
        std::string stored = strrchr(new_path, '/') + 1;
        EXPECT_EQ(stored.size(), strlen("msg1.") + 6) << c.what << ": " << stored;
        EXPECT_EQ(stored.compare(0, 5, "msg1."), 0) << c.what << ": " << stored;
        EXPECT_EQ(read_text_file(new_path),
                  c.add_original_filename
                      ? "To: 358401234567\nAlphabet: ISO\nOriginal_filename: msg1\n\nHello there\n"
                      : text)
            << c.what;
        EXPECT_EQ(file_exists(source), !c.move) << c.what;
        // The other process's lock and file are not ours to touch.
        EXPECT_EQ(read_text_file(target + "/msg1.LOCK"), "1 other\n") << c.what;
        EXPECT_EQ(file_exists(other), c.other_file) << c.what;
        if (c.other_file) {
            EXPECT_EQ(read_text_file(other), "To: 111\n\nolder message\n") << c.what;
        }
        EXPECT_EQ(names_in(target).size(), c.other_file ? 3u : 2u) << c.what;
    }
}

// A caller whose file stays where it looks again may choose to wait for the name.
TEST_F(LockedFiles, HeldLockCanLeaveTheFileForLater)
{
    dir.write("checked/msg1.LOCK", "1 other\n");
    move_result met;
    int r = move_file_locked(message.c_str(), to.c_str(), how(1, 0, "", 1), new_path, sizeof new_path, &met);
    EXPECT_EQ(outcome(r, met), 1);
    EXPECT_EQ(new_path[0], 0);
    EXPECT_EQ(read_text_file(message), "To: 358401234567\nAlphabet: ISO\n\nHello there\n");
    EXPECT_EQ(names_in(to), std::vector<std::string>{"msg1.LOCK"});
}

// Processes that move files of one name into one directory at the same moment all
// succeed, and every message arrives once.
TEST_F(LockedFiles, SimultaneousMovesOfOneNameAllArrive)
{
    std::string target = dir.mkdir("sent");
    const int count = 8;
    for (int i = 0; i < count; i++) {
        dir.mkdir("from" + std::to_string(i));
        dir.write("from" + std::to_string(i) + "/alert", "To: 1\n\nmessage " + std::to_string(i) + "\n");
    }
    std::vector<int> statuses = race(count, [&](int i) {
        char path[4096];
        std::string source = dir / ("from" + std::to_string(i) + "/alert");
        return move_file_locked(source.c_str(), target.c_str(), how(1, 1, ""), path, sizeof path);
    });
    ASSERT_EQ(statuses.size(), (size_t)count);
    for (int status : statuses)
        EXPECT_EQ(status, 0);
    std::vector<std::string> names = names_in(target);
    ASSERT_EQ(names.size(), (size_t)count);
    std::vector<int> seen(count, 0);
    for (const auto &name : names) {
        EXPECT_EQ(name.compare(0, 5, "alert"), 0) << name;
        std::string text = read_text_file(target + "/" + name);
        size_t at = text.find("message ");
        ASSERT_NE(at, std::string::npos) << text;
        seen[atoi(text.c_str() + at + 8)]++;
    }
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(seen[i], 1) << i;
        EXPECT_FALSE(file_exists(dir / ("from" + std::to_string(i) + "/alert")));
    }
}

// Processes forked from one that has already drawn unique names draw
// different ones: each copies into a directory of its own and keeps the name.
TEST_F(LockedFiles, ForkedProcessesDrawDifferentUniqueNames)
{
    ASSERT_EQ(copy_file_locked(message.c_str(), to.c_str(), how(0, 0, "LTE1"), new_path, sizeof new_path), 0);
    const int count = 4;
    for (int i = 0; i < count; i++)
        dir.mkdir("own" + std::to_string(i));
    std::vector<int> statuses = race(count, [&](int i) {
        char path[4096];
        return copy_file_locked(message.c_str(), (dir / ("own" + std::to_string(i))).c_str(),
                                how(0, 0, "LTE1"), path, sizeof path);
    });
    std::set<std::string> names;
    for (int i = 0; i < count; i++) {
        EXPECT_EQ(statuses[i], 0);
        for (const std::string &name : names_in(dir / ("own" + std::to_string(i))))
            names.insert(name);
    }
    EXPECT_EQ(names.size(), (size_t)count);
}

TEST_F(LockedFiles, FailuresLeaveTheSource)
{
    const struct {
        const char *what;
        std::string directory;
        int expected;
    } cases[] = {
        {"destination missing", dir / "nowhere", 1},
    };
    for (const auto &c : cases) {
        move_result met;
        int r = move_file_locked(message.c_str(), c.directory.c_str(), how(1, 0, ""), new_path,
                                 sizeof new_path, &met);
        EXPECT_EQ(outcome(r, met), c.expected) << c.what;
        EXPECT_EQ(new_path[0], 0) << c.what;
        EXPECT_EQ(read_text_file(message), "To: 358401234567\nAlphabet: ISO\n\nHello there\n");
    }
    EXPECT_FALSE(file_exists(dir / "checked/msg1"));
    move_result met;
    int r = move_file_locked((dir / "outgoing/absent").c_str(), to.c_str(), how(1, 0, ""), new_path,
                             sizeof new_path, &met);
    EXPECT_EQ(outcome(r, met), 2);
}

// What stands under a message file's name may be anything: a copy reads only a
// regular file of one link, and a move that adds its Original_filename: line
// never waits on what it moved. Each call runs in a child that a blocked open
// would leave to its alarm.
TEST_F(LockedFiles, CopyAndMoveNeverOpenAFifoOrALinkedFile)
{
    std::string fifo = dir / "outgoing/fifo", symbolic = dir / "outgoing/symbolic",
                linked = dir / "outgoing/linked";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(symlink(message.c_str(), symbolic.c_str()), 0);
    ASSERT_EQ(link(message.c_str(), linked.c_str()), 0);
    const struct {
        std::string path;
        int move, expected;
    } cases[] = {{fifo, 0, 2}, {symbolic, 0, 2}, {linked, 0, 2}, {fifo, 1, 0}};
    for (const auto &c : cases) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(5);
            move_result met;
            int r = c.move ? move_file_locked(c.path.c_str(), to.c_str(), how(0, 1, ""), new_path,
                                              sizeof new_path, &met)
                           : copy_file_locked(c.path.c_str(), to.c_str(), how(1, 0, ""), new_path,
                                              sizeof new_path, &met);
            _exit(outcome(r, met));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.expected) << c.path << " status " << status;
    }
    EXPECT_EQ(names_in(to).size(), 1u);   // only the moved FIFO, under a new name
}

// A move to another file system is a copy in bounded pieces: the message, its
// Original_filename: line and its owner arrive as a rename would leave them.
TEST_F(LockedFiles, MoveAcrossFileSystemsKeepsContentAndOwner)
{
    char pattern[] = "/dev/shm/cd2-files.XXXXXX";
    struct stat here, there;
    if (!mkdtemp(pattern))
        GTEST_SKIP() << "no /dev/shm";
    std::string other = pattern;
    if (stat(dir.path().c_str(), &here) != 0 || stat(other.c_str(), &there) != 0 ||
        here.st_dev == there.st_dev) {
        rmdir(other.c_str());
        GTEST_SKIP() << "/dev/shm is on the same file system";
    }
    const std::string body = "\n" + std::string(300000, 'x') + "\n";   // several pieces of the copy
    const struct {
        int keep_name, add_name;
        std::string expected_header;
    } rows[] = {
        {1, 0, "To: 358401234567\n"},
        {0, 1, "To: 358401234567\nOriginal_filename: big\n"},
    };
    for (const auto &r : rows) {
        std::string src = dir.write("outgoing/big", "To: 358401234567\n" + body);
        bool root = geteuid() == 0;
        if (root) {
            ASSERT_EQ(chown(src.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(move_file_locked(src.c_str(), other.c_str(), how(r.keep_name, r.add_name, ""), new_path,
                                   sizeof new_path),
                  0);
        EXPECT_FALSE(file_exists(src));
        EXPECT_EQ(read_text_file(new_path), r.expected_header + body);
        struct stat sb;
        ASSERT_EQ(stat(new_path, &sb), 0);
        if (root) {
            EXPECT_EQ(sb.st_uid, 65534u);
        }
        sys_unlink_quietly(new_path);
    }
    rmdir(other.c_str());
}

TEST_F(LockedFiles, CopyKeepsTheSource)
{
    ASSERT_EQ(copy_file_locked(message.c_str(), to.c_str(), how(1, 0, ""), new_path, sizeof new_path), 0);
    EXPECT_EQ(read_text_file(new_path), read_text_file(message));
    EXPECT_TRUE(file_exists(message));
}

TEST_F(LockedFiles, ReplaceAndCreate)
{
    std::string path = dir.write("checked/f", "old");
    chmod(path.c_str(), 0600);
    ASSERT_EQ(replace_file_atomically(path.c_str(), "new text", 8), 0);
    EXPECT_EQ(read_text_file(path), "new text");
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(to), std::vector<std::string>{"f"});

    EXPECT_EQ(create_file_exclusively(path.c_str(), "x", 1), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_text_file(path), "new text");
    EXPECT_EQ(create_file_exclusively((dir / "checked/g").c_str(), "data", 4), 0);
    EXPECT_EQ(read_text_file(dir / "checked/g"), "data");
    EXPECT_EQ(replace_file_atomically((dir / "nowhere/f").c_str(), "x", 1), -1);
}

// A lock that cannot be made tells why: its errno and the failing call stay.
TEST_F(LockedFiles, FailedLockKeepsTheReason)
{
    std::string path = dir / "nodir/x";
    errno = 0;
    ASSERT_EQ(lock_file(path.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(std::string(sys_error()), "open(" + path + ".LOCK): " + strerror(ENOENT));
}

// The take-over form: the new file is the process's own, its owner may write it,
// and a last look that finds the file changed leaves it and no temporary behind.
TEST_F(LockedFiles, ReplaceWithOptions)
{
    std::string path = dir.write("checked/f", "old");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    replace_options options;
    options.add_mode = S_IRUSR | S_IWUSR;
    options.still_current = [](const char *, void *context) { return *(int *)context; };
    int current = 0;
    options.context = &current;
    EXPECT_EQ(replace_file_atomically(path.c_str(), "new", 3, options), -1);
    EXPECT_EQ(read_text_file(path), "old");
    EXPECT_EQ(names_in(to), std::vector<std::string>{"f"});

    current = 1;
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    options.keep_owner = 0;
    ASSERT_EQ(replace_file_atomically(path.c_str(), "new", 3, options), 0);
    EXPECT_EQ(read_text_file(path), "new");
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);
    EXPECT_EQ(sb.st_uid, geteuid());
    EXPECT_EQ(names_in(to), std::vector<std::string>{"f"});
    if (root) {
        // The ordinary form keeps the owner, which decides what the file may include.
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
        ASSERT_EQ(replace_file_atomically(path.c_str(), "newer", 5), 0);
        ASSERT_EQ(stat(path.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_uid, 65534u);
    }
}

// The one streaming copy behind result blocks and Original_filename: lines: header
// lines go whole, however long, and the insert lands at the end of the header.
TEST(MessageCopy, HeaderLinesAreDroppedOrKeptWholeAndTheInsertEndsTheHeader)
{
    const std::string long_value(200000, 'v');   // longer than one piece of the copy
    const struct {
        const char *what;
        std::string in, expected;
    } rows[] = {
        {"result lines dropped, block before the blank line", "To: 1\nFailed: old\nSent: x\n\nbody\n",
         "To: 1\n[block]\n\nbody\n"},
        {"a blank line of blanks and CR ends the header", "To: 1\n \t\r\nFailed: in body\n",
         "To: 1\n[block]\n \t\r\nFailed: in body\n"},
        {"no blank line, last line without its line feed", "To: 1", "To: 1\n[block]\n"},
        {"no blank line, only dropped lines", "Failed: x\n", "[block]\n"},
        {"an empty file", "", "[block]\n"},
        {"a header line longer than a piece is kept whole", "From: " + long_value + "\n\nx",
         "From: " + long_value + "\n[block]\n\nx"},
        {"a long line to drop goes whole", "Failed: " + long_value + "\nTo: 1\n\nx", "To: 1\n[block]\n\nx"},
        {"a name without a colon in reach is kept", long_value + "\n\nx", long_value + "\n[block]\n\nx"},
    };
    test_dir dir;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::string in_path = dir.write("in", r.in);
        unique_fd in(sys_open(in_path.c_str(), O_RDONLY));
        unique_fd out(sys_open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_TRUE(in && out);
        ASSERT_EQ(copy_message_with_header(in.get(), out.get(), "\nFailed:\nSent:", "[block]\n"), 0)
            << sys_error();
        out.reset();
        EXPECT_EQ(read_text_file(dir / "out"), r.expected);
    }
}

// A small file is changed in one read and one write, a large one (or one whose size
// changed since the caller looked) in pieces: all ways give the same file.
TEST(MessageCopy, WholeAndPiecewiseCopiesGiveTheSameFile)
{
    const std::string long_value(200000, 'v');
    const std::string inputs[] = {
        "To: 1\nFailed: old\nSent: x\n\nbody\nFailed: in body\n",
        "To: 1\r\nFailed: old\r\n\r\nbody\r\n",
        "To: 1\nFailed: old\n",
        "To: 1\nFailed: old",
        "Failed: only\n",
        "To: 1\n\n",
        "\nbody only\n",
        "",
        "From: " + long_value + "\nFailed: x\n\nbody",
        "Failed: " + long_value + "\nTo: 1\n\nx",
        "To: 1\n\n" + long_value,
    };
    const char *lists[] = {nullptr, "\nFailed:\nSent:"};
    const std::string inserts[] = {"", "[block]\n", "[block]\nPDU: 00AA"};
    test_dir dir;
    for (const std::string &in_text : inputs)
        for (const char *list : lists)
            for (const std::string &insert : inserts) {
                SCOPED_TRACE(in_text.substr(0, 40) + " | " + (list ? "list" : "no list") + " | " + insert);
                std::string in_path = dir.write("in", in_text);
                std::string expected = message_with_header(in_text.data(), in_text.size(), list, insert);
                const off_t size = (off_t)in_text.size();
                // -1: looked up; the true size; a stale size; one too large for a whole copy.
                for (off_t hint : {(off_t)-1, size, size + 1, (off_t)1 << 30}) {
                    SCOPED_TRACE(hint);
                    unique_fd in(sys_open(in_path.c_str(), O_RDONLY));
                    unique_fd out(sys_open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
                    ASSERT_TRUE(in && out);
                    ASSERT_EQ(copy_message_with_header(in.get(), out.get(), list, insert, hint), 0)
                        << sys_error();
                    out.reset();
                    EXPECT_EQ(read_text_file(dir / "out"), expected);
                }
            }
}

// The lock text names the process that holds the lock, also in a child forked
// after the parent made a lock of its own.
TEST_F(LockedFiles, AForkedChildLocksUnderItsOwnPid)
{
    std::string parent_lock = dir / "checked/parent";
    std::string child_lock = dir / "checked/child";
    ASSERT_EQ(lock_file(parent_lock.c_str()), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(lock_file(child_lock.c_str()) == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_text_file(parent_lock + ".LOCK"), std::to_string(getpid()) + " LTE1\n");
    EXPECT_EQ(read_text_file(child_lock + ".LOCK"), std::to_string(pid) + " LTE1\n");
}
