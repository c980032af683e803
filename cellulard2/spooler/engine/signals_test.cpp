// Signal handlers in real processes with real signals.
#include "spooler/engine/signals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/process.h"
#include "support/engine.h"

namespace {

// Runs body in a fresh process with the handlers installed; its exit status.
template <typename F> int in_engine_process(int id, F body)
{
    pid_t pid = fork();
    if (pid == 0) {
        process_id = id;
        terminate = sigcont_received = sigusr2_received = sigchld_received = 0;
        if (!install_signal_handlers())
            _exit(99);
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int flags()
{
    return (terminate ? 1 : 0) | (sigcont_received ? 2 : 0) | (sigusr2_received ? 4 : 0) |
           (sigchld_received ? 8 : 0);
}

struct notice_case {
    int id;
    int signal_number;
    int expected;
};

TEST(Signals, NoticeFlagsByProcessKind)
{
    const notice_case cases[] = {
        {-1, SIGCONT, 2}, {0, SIGCONT, 2},  {3, SIGCONT, 2}, {-2, SIGCONT, 0},
        {-3, SIGCONT, 0}, {-1, SIGUSR2, 4}, {1, SIGUSR2, 4}, {-2, SIGUSR2, 4},
        {-3, SIGUSR2, 4}, {-1, SIGCHLD, 8}, {0, SIGCHLD, 0}, {-2, SIGCHLD, 0},
    };
    for (const notice_case &c : cases) {
        int got = in_engine_process(c.id, [&] {
            raise(c.signal_number);
            return flags();
        });
        EXPECT_EQ(got, c.expected) << "process " << c.id << " signal " << c.signal_number;
    }
}

// Each termination signal: sets terminate, forwards SIGTERM to the modem
// handlers of the main process, and makes the next one harmless.
TEST(Signals, TerminationForwardsOnceAndIgnoresTheRest)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        int got = in_engine_process(-1, [&] {
            int ready[2];
            if (pipe(ready) != 0)
                return 90;
            pid_t handler = fork();
            if (handler == 0) {
                signal(SIGTERM, SIG_DFL);
                if (write(ready[1], "r", 1) != 1)
                    _exit(91);
                for (;;)
                    pause();
            }
            char byte;
            if (read(ready[0], &byte, 1) != 1)
                return 92;
            modem_handler_pid[2] = handler;
            raise(sig);
            int status = 0;
            bool reaped =
                waitpid(handler, &status, 0) == handler && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
            // A second signal of any kind must not end the process.
            raise(SIGTERM);
            raise(SIGINT);
            return (terminate ? 1 : 0) | (reaped ? 2 : 0);
        });
        EXPECT_EQ(got, 3) << "signal " << sig;
    }
}

TEST(Signals, ModemHandlerDoesNotForward)
{
    int got = in_engine_process(1, [&] {
        pid_t other = fork();
        if (other == 0) {
            usleep(300000);
            _exit(7);
        }
        modem_handler_pid[0] = other;   // a handler's copy of the table is never used
        raise(SIGTERM);
        int status = 0;
        waitpid(other, &status, 0);
        return terminate && WIFEXITED(status) && WEXITSTATUS(status) == 7 ? 0 : 1;
    });
    EXPECT_EQ(got, 0);
}

}   // namespace
