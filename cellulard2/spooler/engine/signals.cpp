// Signal handlers.
#include "spooler/engine/signals.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "foundation/process.h"

namespace {

const int termination_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1};
const int notice_signals[] = {SIGCONT, SIGUSR2, SIGCHLD};

}   // namespace

void termination_signal_handler(int signal_number)
{
    (void)signal_number;
    int saved_errno = errno;
    // A signal handler: plain async-signal-safe calls only.
    for (int s : termination_signals)
        signal(s, SIG_IGN);
    if (process_id == PROCESS_MAIN) {
        for (pid_t pid : modem_handler_pid)
            if (pid > 0)
                kill(pid, SIGTERM);
    }
    terminate = 1;
    errno = saved_errno;
}

void notice_signal_handler(int signal_number)
{
    switch (signal_number) {
    case SIGCHLD:
        if (process_id == PROCESS_MAIN)
            sigchld_received = 1;
        break;
    case SIGCONT:
        if (process_id == PROCESS_MAIN || in_modem_handler())
            sigcont_received = 1;
        break;
    case SIGUSR2: sigusr2_received = 1; break;
    default: break;
    }
}

void handled_signal_set(sigset_t *set)
{
    sigemptyset(set);
    for (int s : termination_signals)
        sigaddset(set, s);
    for (int s : notice_signals)
        sigaddset(set, s);
}

int install_signal_handlers()
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    // No SA_RESTART: a blocking call must return so its loop sees the flag.
    action.sa_handler = termination_signal_handler;
    sigemptyset(&action.sa_mask);
    for (int s : termination_signals)
        sigaddset(&action.sa_mask, s);
    for (int s : termination_signals)
        if (sigaction(s, &action, nullptr) != 0)
            return 0;

    action.sa_handler = notice_signal_handler;
    sigemptyset(&action.sa_mask);
    for (int s : notice_signals)
        sigaddset(&action.sa_mask, s);
    for (int s : notice_signals)
        if (sigaction(s, &action, nullptr) != 0)
            return 0;
    return 1;
}
