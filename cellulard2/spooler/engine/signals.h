// Signal handlers of every engine process. The handlers only set the flags of
// foundation/process.h, change dispositions and forward SIGTERM to the modem
// handlers (whose ids foundation/process.h holds too).
#pragma once

#include <csignal>
#include <sys/types.h>

// SIGTERM, SIGINT, SIGHUP, SIGUSR1: react once, forward, set terminate.
void termination_signal_handler(int signal_number);
// SIGCONT, SIGUSR2, SIGCHLD: set the notice flags for this process kind.
void notice_signal_handler(int signal_number);
// Installs both handlers; 1 on success.
int install_signal_handlers();

// Signals this process handles, for blocking them in helper threads.
void handled_signal_set(sigset_t *set);
