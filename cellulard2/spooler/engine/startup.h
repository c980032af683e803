// Start-up of the engine and its process tree: the main process's start
// steps in their fixed order, the forks of the CHILD, the NOTIFIER and one
// modem handler per configured device, and the normal shutdown.
#pragma once

#include <sys/types.h>

// The program: returns the main process's exit status; forked processes
// never return from it.
int engine_main(int argc, char **argv);

// Forks an engine process (id and title as in process_id and process_title)
// and stores its pid in *pid_store before any termination signal or SIGCHLD
// can be handled. Returns 0 in the new process, else fork's result.
pid_t start_engine_process(int id, const char *title, int death_signal, pid_t *pid_store);

// Shutdown after the main spooler loop: stops the children, saves the
// statistics, removes the pid and info files.
void shutdown_engine();

// Waits for every recorded modem handler to end (no bound: the handlers
// already have their SIGTERM and finish the message in hand).
void wait_for_modem_handlers();
