// The CHILD.
#include "spooler/engine/child.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"

int run_child_command(const char *command)
{
    // Termination signals wait until the command exists, so none slips
    // between the test of the flag and the fork.
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        sigaddset(&stop_signals, s);
    sigprocmask(SIG_BLOCK, &stop_signals, &previous);
    if (terminate) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        return -1;
    }
    pid_t pid = sys_fork();
    if (pid < 0) {
        int error = errno;
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        write_log(2, 0, "Cannot run child %s: fork: %s", command, strerror(error));
        return -1;
    }
    if (pid == 0) {
        // Ignored dispositions and blocked signals survive exec: the command
        // starts as from a clean shell (SIGPIPE ends a broken pipeline).
        for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCONT, SIGUSR2, SIGCHLD, SIGPIPE})
            signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execl("/bin/sh", "sh", "-c", command, (char *)nullptr);
        _exit(127);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    int status = 0;
    bool forwarded = false;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
        // The group SIGTERM of the main process may have come before the
        // command existed: pass ours on.
        if (terminate && !forwarded) {
            sys_kill_quietly(pid, SIGTERM);
            forwarded = true;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void child_main()
{
    std::string command = global_settings.child;
    command += " ";
    command += global_settings.child_args;
    if (command.size() > 8191)
        command.resize(8191);
    run_child_command(command.c_str());
    flush_trouble_log();
    engine_exit(127);
}
