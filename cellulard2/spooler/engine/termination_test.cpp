// Stopping children and the abnormal termination of the main process.
#include "spooler/engine/termination.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/process.h"
#include "foundation/settings.h"
#include "spooler/engine/pidfile.h"
#include "spooler/engine/signals.h"
#include "support/engine.h"
#include "support/temp_dir.h"

namespace {

class TerminationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_abnormal_termination();
        dir = make_temp_dir("cd2-term");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { ASSERT_TRUE(remove_tree(dir)); }
    std::string dir;
};

// Ends after delay_ms once it got SIGTERM, first leaving a marker file.
pid_t fake_handler(const std::string &marker, int delay_ms, bool ignore_term)
{
    // Blocked before the fork, so a SIGTERM sent at once is not lost.
    sigset_t set, previous;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigprocmask(SIG_BLOCK, &set, &previous);
    pid_t pid = fork();
    if (pid != 0) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        return pid;
    }
    if (ignore_term) {
        for (;;)
            pause();
    }
    int sig = 0;
    sigwait(&set, &sig);
    usleep(delay_ms * 1000);
    write_text_file(marker, "done\n");
    _exit(127);
}

TEST_F(TerminationTest, StopChildrenKillsWhatDoesNotEnd)
{
    pid_t stubborn = fake_handler(dir + "/a", 0, true);
    pid_t quick = fork();
    if (quick == 0)
        _exit(0);
    modem_handler_pid[1] = stubborn;
    notifier_pid = quick;
    EXPECT_EQ(stop_children_within(300000), 1);
    EXPECT_EQ(modem_handler_pid[1], 0);
    EXPECT_EQ(notifier_pid, 0);
    // Both reaped: nothing of ours is left.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// The main process waits for every handler before it ends, so none of them
// still holds its modem port when the supervisor starts a new engine.
TEST_F(TerminationTest, AbnormalTerminationWaitsForEveryHandler)
{
    std::string pid_path = dir + "/quorad.pid";
    pid_t main_pid = fork();
    ASSERT_GE(main_pid, 0);
    if (main_pid == 0) {
        set_defaults();
        snprintf(global_settings.pidfile, sizeof(global_settings.pidfile), "%s", pid_path.c_str());
        global_settings.infofile[0] = 0;
        process_id = -1;
        main_process_pid = getpid();
        modem_handler_pid[0] = fake_handler(dir + "/h0", 0, false);
        modem_handler_pid[1] = fake_handler(dir + "/h1", 400, false);
        modem_handler_pid[3] = fake_handler(dir + "/h3", 150, false);
        if (!write_pid_file(global_settings.pidfile))
            _exit(98);
        abnormal_termination(1);
    }
    int status = 0;
    ASSERT_TRUE(poll_until([&] { return waitpid(main_pid, &status, WNOHANG) == main_pid; }, 10000));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    for (const char *h : {"/h0", "/h1", "/h3"})
        EXPECT_TRUE(path_exists(dir + h)) << h << " still running when the main process ended";
    EXPECT_FALSE(path_exists(pid_path));
}

TEST_F(TerminationTest, AbnormalTerminationKeepsAnotherEnginesPidFile)
{
    std::string pid_path = dir + "/quorad.pid";
    ASSERT_TRUE(write_text_file(pid_path, "4242\n"));
    EXPECT_EXIT(
        {
            set_defaults();
            process_id = -1;
            // The pid file check empties the name before it stops the engine.
            global_settings.pidfile[0] = 0;
            abnormal_termination(1);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(read_text_file(pid_path), "4242\n");
}

TEST_F(TerminationTest, ModemHandlerWithStopAllSignalsTheMainProcess)
{
    pid_t main_pid = fork();
    ASSERT_GE(main_pid, 0);
    if (main_pid == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        pid_t handler = fork();
        if (handler == 0) {
            set_defaults();
            process_id = 0;
            main_process_pid = getppid();
            abnormal_termination(1);
        }
        int status = 0;
        waitpid(handler, &status, 0);
        struct timespec wait_for = {5, 0};
        int got = sigtimedwait(&set, nullptr, &wait_for);
        _exit(got == SIGTERM && WIFEXITED(status) && WEXITSTATUS(status) == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(main_pid, &status, 0), main_pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}   // namespace
