// Forks of the engine's processes, in real processes with real signals.
#include "spooler/engine/startup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/process.h"
#include "spooler/engine/signals.h"
#include "support/engine_poll.h"

namespace {

int gap_signal = 0;

// Runs in the forking process after fork() and before it returns: the moment
// in which the new handler's pid is not yet stored.
void signal_in_fork_gap()
{
    if (gap_signal) {
        int s = gap_signal;
        gap_signal = 0;
        kill(getpid(), s);
    }
}

// A stop signal that reaches the main process while a modem handler is being
// forked must still be forwarded to that handler, or the shutdown waits for
// it for ever. The new process starts with the signals unblocked.
TEST(EngineProcessStart, StopSignalDuringTheForkReachesTheNewHandler)
{
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        pid_t main_pid = fork();
        ASSERT_GE(main_pid, 0);
        if (main_pid == 0) {
            process_id = -1;
            main_process_pid = getpid();
            terminate = 0;
            for (pid_t &pid : modem_handler_pid)
                pid = 0;
            if (!install_signal_handlers() || pthread_atfork(nullptr, signal_in_fork_gap, nullptr) != 0)
                _exit(10);
            gap_signal = s;
            pid_t handler = start_engine_process(0, "LTE1", SIGTERM, &modem_handler_pid[0]);
            if (handler == 0) {
                sigset_t mask;
                pthread_sigmask(SIG_SETMASK, nullptr, &mask);
                if (process_id != 0 || sigismember(&mask, SIGTERM) || sigismember(&mask, SIGCHLD))
                    _exit(4);
                _exit(poll_until([] { return terminate != 0; }, 5000) ? 0 : 1);
            }
            if (handler < 0 || modem_handler_pid[0] != handler)
                _exit(11);
            int status = 0;
            while (waitpid(handler, &status, 0) < 0 && errno == EINTR) {
            }
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 12);
        }
        int status = 0;
        ASSERT_EQ(waitpid(main_pid, &status, 0), main_pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << s << " (1: the handler never got its SIGTERM)";
    }
}

}   // namespace
