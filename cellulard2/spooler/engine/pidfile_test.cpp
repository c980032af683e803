// Pid file: written, read back as another engine's id or as our own.
#include "spooler/engine/pidfile.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/engine.h"
#include "support/temp_dir.h"

namespace {

class PidFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("cd2-pidfile");
        ASSERT_FALSE(dir.empty());
        path = dir + "/quorad.pid";
    }
    void TearDown() override { ASSERT_TRUE(remove_tree(dir)); }
    std::string dir, path;
};

TEST_F(PidFileTest, WritesOwnIdWithLineEnd)
{
    ASSERT_EQ(write_pid_file(path.c_str()), 1);
    EXPECT_EQ(read_text_file(path), std::to_string(getpid()) + "\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
    EXPECT_EQ(read_pid_file(path.c_str()), 0);
}

// Whoever may write the pid file's directory cannot make the engine overwrite another file.
TEST_F(PidFileTest, ALinkLeftUnderTheNameIsReplacedNotFollowed)
{
    std::string victim = dir + "/victim";
    write_text_file(victim, "precious\n");
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    ASSERT_EQ(write_pid_file(path.c_str()), 1);
    EXPECT_EQ(read_text_file(victim), "precious\n");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_text_file(path), std::to_string(getpid()) + "\n");
}

TEST_F(PidFileTest, UnwritablePathFails)
{
    EXPECT_EQ(write_pid_file((dir + "/missing/quorad.pid").c_str()), 0);
}

struct read_case {
    std::string content;
    pid_t expected;   // -1 stands for the own id
};

TEST_F(PidFileTest, ReadsTheNamedId)
{
    std::string own = std::to_string(getpid());
    const read_case cases[] = {
        {own + "\n", 0},   {own, 0},   // no line end: still the own id
        {own + "\r\n", 0}, {"12345\n", 12345}, {"12345", 12345}, {"12345 trailing\n", 12345},
        {"", 0},           {"garbage\n", 0},   {"\n", 0},        {"-5\n", 0},
    };
    for (const read_case &c : cases) {
        ASSERT_TRUE(write_text_file(path, c.content));
        EXPECT_EQ(read_pid_file(path.c_str()), c.expected) << "[" << c.content << "]";
    }
    EXPECT_EQ(read_pid_file((dir + "/none").c_str()), 0);
}

TEST_F(PidFileTest, RemovesOnlyItsOwn)
{
    ASSERT_TRUE(write_text_file(path, "4242\n"));
    remove_own_pid_file(path.c_str());
    EXPECT_TRUE(path_exists(path));

    ASSERT_EQ(write_pid_file(path.c_str()), 1);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A forked process inherits everything but is not the file's owner.
        remove_own_pid_file(path.c_str());
        _exit(path_exists(path) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    remove_own_pid_file(path.c_str());
    EXPECT_FALSE(path_exists(path));
    remove_file("");
}

TEST_F(PidFileTest, RunningEngineIsOnlyTheSameLiveProgram)
{
    // This very program, alive: counts as a running engine.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        pause();
        _exit(0);
    }
    ASSERT_TRUE(write_text_file(path, std::to_string(pid) + "\n"));
    EXPECT_EQ(running_engine_pid(path.c_str()), pid);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    // Gone: a stale file.
    EXPECT_EQ(running_engine_pid(path.c_str()), 0);
    // Alive but another program (a reused id).
    ASSERT_TRUE(write_text_file(path, "1\n"));
    EXPECT_EQ(running_engine_pid(path.c_str()), 0);
    EXPECT_EQ(running_engine_pid((dir + "/none").c_str()), 0);
}

}   // namespace
