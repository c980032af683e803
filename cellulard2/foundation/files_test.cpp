#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/test_dir.h"
#include "foundation/text.h"
#include "spooler/language.h"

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
    ASSERT_EQ(lock_file(path.c_str()), 1);
    EXPECT_EQ(read_text_file(path + ".LOCK"), std::to_string(getpid()) + " LTE1\n");
    EXPECT_EQ(lock_file(path.c_str()), 0);
    EXPECT_TRUE(is_locked(path.c_str()));
    EXPECT_EQ(unlock_file(path.c_str()), 1);
    EXPECT_EQ(unlock_file(path.c_str()), 0);
    EXPECT_EQ(lock_file((dir / "nodir/x").c_str()), 0);
}

// Processes started together race for one lock: exactly one gets it.
TEST_F(LockedFiles, OneOfManyProcessesWinsTheLock)
{
    std::string path = dir / "checked/contended";
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < 8; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(gate[1]);
            char c;
            ssize_t ignored = read(gate[0], &c, 1);   // released all at once by the close
            (void)ignored;
            _exit(lock_file(path.c_str()) ? 0 : 1);
        }
        children.push_back(pid);
    }
    close(gate[0]);
    close(gate[1]);
    int winners = 0;
    for (pid_t pid : children) {
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        winners += WEXITSTATUS(status) == 0;
    }
    EXPECT_EQ(winners, 1);
}

TEST_F(LockedFiles, MoveKeepingTheName)
{
    chmod(message.c_str(), 0660);
    struct stat before;
    ASSERT_EQ(stat(message.c_str(), &before), 0);
    ASSERT_EQ(move_file_locked(message.c_str(), to.c_str(), 1, 1, "", new_path), 0);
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
    ASSERT_EQ(move_file_locked(message.c_str(), to.c_str(), 0, 1, "LTE1", new_path), 0);
    std::string name = strrchr(new_path, '/') + 1;
    EXPECT_EQ(name.size(), strlen("LTE1.") + 6) << name;
    EXPECT_EQ(name.compare(0, 5, "LTE1."), 0) << name;
    EXPECT_EQ(read_text_file(new_path),
              "To: 358401234567\nAlphabet: ISO\nOriginal_filename: msg1\n\nHello there\n");
    EXPECT_FALSE(file_exists(message));
    EXPECT_EQ(names_in(to), std::vector<std::string>{name});   // no lock, no temporary

    // No prefix: six characters alone; without the flag no extra line.
    std::string second = dir.write("outgoing/msg2", "To: 1\n\nx\n");
    ASSERT_EQ(move_file_locked(second.c_str(), to.c_str(), 0, 0, "", new_path), 0);
    EXPECT_EQ(strlen(strrchr(new_path, '/') + 1), 6u);
    EXPECT_EQ(read_text_file(new_path), "To: 1\n\nx\n");
}

// The line goes where the readers see the header end, never into the text that is sent.
TEST_F(LockedFiles, OriginalNameEndsTheHeaderAtAnyBlankLine)
{
    const char *separators[] = {"", "\r", " ", "\t", " \t\r"};
    for (const char *separator : separators) {
        std::string path = dir.write("outgoing/msg2",
                                     std::string("To: 1\n") + separator + "\nHello world\n");
        ASSERT_EQ(move_file_locked(path.c_str(), to.c_str(), 0, 1, "", new_path), 0);
        EXPECT_EQ(read_text_file(new_path), std::string("To: 1\nOriginal_filename: msg2\n") +
                                                separator + "\nHello world\n")
            << "separator [" << separator << "]";
    }
}

// A file of the same name in the target is another message: it must survive.
TEST_F(LockedFiles, MoveNeverReplacesAFileOfTheSameName)
{
    std::string existing = dir.write("checked/msg1", "To: 111\n\nolder message\n");
    ASSERT_EQ(move_file_locked(message.c_str(), to.c_str(), 1, 0, "", new_path), 0);
    EXPECT_EQ(read_text_file(existing), "To: 111\n\nolder message\n");
    EXPECT_NE(std::string(new_path), existing);
    EXPECT_EQ(std::string(new_path).rfind(dir / "checked/msg1.", 0), 0u) << new_path;
    EXPECT_EQ(read_text_file(new_path), "To: 358401234567\nAlphabet: ISO\n\nHello there\n");
    EXPECT_FALSE(file_exists(message));

    // With the flag, the name it had to give up is recorded.
    std::string again = dir.write("outgoing/msg1", "To: 222\n\nthird\n");
    ASSERT_EQ(move_file_locked(again.c_str(), to.c_str(), 1, 1, "", new_path), 0);
    EXPECT_EQ(read_text_file(new_path), "To: 222\nOriginal_filename: msg1\n\nthird\n");
    EXPECT_EQ(read_text_file(existing), "To: 111\n\nolder message\n");
}

TEST_F(LockedFiles, FailuresLeaveTheSource)
{
    const struct {
        const char *what;
        std::string directory;
        int expected;
    } cases[] = {
        {"destination locked", to, 1},
        {"destination missing", dir / "nowhere", 1},
    };
    dir.write("checked/msg1.LOCK", "1 other\n");
    for (const auto &c : cases) {
        EXPECT_EQ(move_file_locked(message.c_str(), c.directory.c_str(), 1, 0, "", new_path),
                  c.expected)
            << c.what;
        EXPECT_EQ(new_path[0], 0) << c.what;
        EXPECT_EQ(read_text_file(message), "To: 358401234567\nAlphabet: ISO\n\nHello there\n");
    }
    EXPECT_FALSE(file_exists(dir / "checked/msg1"));
    EXPECT_EQ(move_file_locked((dir / "outgoing/absent").c_str(), to.c_str(), 1, 0, "", new_path),
              2);
}

TEST_F(LockedFiles, CopyKeepsTheSource)
{
    ASSERT_EQ(copy_file_locked(message.c_str(), to.c_str(), 1, 0, "", new_path), 0);
    EXPECT_EQ(read_text_file(new_path), read_text_file(message));
    EXPECT_TRUE(file_exists(message));
}

TEST_F(LockedFiles, ReplaceAndCreate)
{
    std::string path = dir.write("checked/f", "old");
    chmod(path.c_str(), 0600);
    ASSERT_EQ(replace_file_atomically(path.c_str(), "new text", 8), 1);
    EXPECT_EQ(read_text_file(path), "new text");
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(to), std::vector<std::string>{"f"});

    EXPECT_EQ(create_file_exclusively(path.c_str(), "x", 1), -1);
    EXPECT_EQ(read_text_file(path), "new text");
    EXPECT_EQ(create_file_exclusively((dir / "checked/g").c_str(), "data", 4), 1);
    EXPECT_EQ(read_text_file(dir / "checked/g"), "data");
    EXPECT_EQ(replace_file_atomically((dir / "nowhere/f").c_str(), "x", 1), 0);
}
