// The CHILD.
#include "spooler/child.h"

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
#include "spooler/termination.h"

int run_child_command(const char *command)
{
    pid_t pid = fork();
    if (pid < 0) {
        write_log(2, 0, "Cannot start child %s: fork: %s", command, strerror(errno));
        return -1;
    }
    if (pid == 0) {
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        signal(SIGUSR1, SIG_DFL);
        execl("/bin/sh", "sh", "-c", command, (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    // A termination signal only sets the flag here; the group SIGTERM of the
    // main process reaches the command itself.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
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
