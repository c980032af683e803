// The CHILD's command, run by a real shell in a real process.
#include "spooler/engine/child.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/process.h"
#include "support/engine.h"
#include "support/temp_dir.h"

namespace {

// The engine ignores SIGPIPE and, once stopping, the termination signals, and
// may have signals blocked; none of that may reach the command, which could
// then neither be stopped nor end on a broken pipe.
TEST(ChildCommand, StartsWithDefaultSignalsAndAnEmptyMask)
{
    std::string dir = make_temp_dir("cd2-child");
    ASSERT_FALSE(dir.empty());
    std::string out = dir + "/status";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        process_id = -3;
        terminate = 0;
        for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGUSR1})
            signal(s, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        sigaddset(&blocked, SIGCHLD);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        std::string command = "grep -E '^Sig(Ign|Blk):' /proc/self/status > '" + out + "'";
        _exit(run_child_command(command.c_str()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text = read_text_file(out);
    unsigned long long blocked = 0, ignored = 0;
    ASSERT_EQ(sscanf(text.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << text;
    EXPECT_EQ(blocked, 0u);
    // Only the engine's own signals: a supervisor may have ignored others on purpose.
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGCHLD, SIGCONT})
        EXPECT_EQ(ignored & (1ull << (s - 1)), 0u) << "signal " << s << " ignored";
    ASSERT_TRUE(remove_tree(dir));
}

}   // namespace
