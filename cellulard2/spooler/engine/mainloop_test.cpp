// Main spooler loop pieces: reaping and reporting children, the global
// regular run.
#include "spooler/engine/mainloop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "spooler/engine/signals.h"
#include "support/engine.h"
#include "support/temp_dir.h"

namespace {

class MainLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("cd2-mainloop");
        ASSERT_FALSE(dir.empty());
        set_defaults();
        process_id = -1;
        terminate = 0;
        log_path = dir + "/engine.log";
        open_log(log_path.c_str(), LOG_DAEMON, 7);
        for (pid_t &pid : modem_handler_pid)
            pid = 0;
        child_pid = notifier_pid = 0;
    }
    void TearDown() override
    {
        close_log();
        ASSERT_TRUE(remove_tree(dir));
    }
    // A child that ends as asked: exit status, or killed by a signal.
    static pid_t ended_child(int exit_status, int signal_number)
    {
        pid_t pid = fork();
        if (pid == 0) {
            if (signal_number)
                raise(signal_number);
            _exit(exit_status);
        }
        // A zombie until reaped: wait for it without reaping.
        siginfo_t info;
        waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT);
        return pid;
    }
    std::string log() { return read_text_file(log_path); }

    std::string dir, log_path;
};

TEST_F(MainLoopTest, DescribesWaitStatus)
{
    struct {
        int exit_status, signal_number;
        const char *text;
    } cases[] = {
        {0, 0, " Exited, status 0."}, {127, 0, " Exited, status 127."}, {0, SIGKILL, " Killed by signal 9."}};
    for (const auto &c : cases) {
        pid_t pid = ended_child(c.exit_status, c.signal_number);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        char text[128];
        describe_wait_status(status, text, sizeof(text));
        EXPECT_STREQ(text, c.text);
    }
}

TEST_F(MainLoopTest, ReapsAndReportsEndedChildrenOnly)
{
    snprintf(device_settings[0].name, sizeof(device_settings[0].name), "LTE1");
    snprintf(device_settings[2].name, sizeof(device_settings[2].name), "LTE3");
    snprintf(global_settings.child, sizeof(global_settings.child), "/usr/bin/watchdog");
    modem_handler_pid[0] = ended_child(0, SIGKILL);
    pid_t running = fork();
    if (running == 0) {
        pause();
        _exit(0);
    }
    modem_handler_pid[2] = running;
    child_pid = ended_child(127, 0);
    notifier_pid = ended_child(1, 0);

    // Without a SIGCHLD nothing is looked at.
    sigchld_received = 0;
    reap_children();
    EXPECT_GT(modem_handler_pid[0], 0);

    sigchld_received = 1;
    reap_children();
    EXPECT_EQ(sigchld_received, 0);
    EXPECT_EQ(modem_handler_pid[0], 0);
    EXPECT_EQ(modem_handler_pid[2], running);
    EXPECT_EQ(child_pid, 0);
    EXPECT_EQ(notifier_pid, 0);
    std::string text = log();
    for (const char *line :
         {"Modem handler 0 (LTE1) terminated while mainprocess is still running. Killed by signal 9.",
          "Child (/usr/bin/watchdog) terminated while mainprocess is still running. Exited, status 127.",
          "Notifier terminated while mainprocess is still running. Exited, status 1."})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("LTE3"), std::string::npos);

    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
    modem_handler_pid[2] = 0;
}

TEST_F(MainLoopTest, RegularRunKeepsItsInterval)
{
    std::string runs = dir + "/runs";
    snprintf(global_settings.regular_run, sizeof(global_settings.regular_run), "echo run >> %s",
             runs.c_str());
    global_settings.regular_run_interval = 300;
    time_t last = 0;
    EXPECT_EQ(main_regular_run(&last), 1);
    EXPECT_GT(last, 0);
    EXPECT_EQ(main_regular_run(&last), 1);   // not due again yet
    EXPECT_EQ(read_text_file(runs), "run\n");
    last -= 300;
    main_regular_run(&last);
    EXPECT_EQ(read_text_file(runs), "run\nrun\n");

    global_settings.regular_run_interval = 0;   // disabled
    last = 0;
    main_regular_run(&last);
    EXPECT_EQ(last, 0);
    EXPECT_NE(log().find("Running a regular_run."), std::string::npos);
}

TEST_F(MainLoopTest, FailingRegularRunIsLogged)
{
    snprintf(global_settings.regular_run, sizeof(global_settings.regular_run), "exit 3");
    time_t last = 0;
    EXPECT_EQ(main_regular_run(&last), 1);
    EXPECT_NE(log().find("Regular_run returned 3."), std::string::npos) << log();
}

}   // namespace
