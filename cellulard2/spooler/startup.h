// Start-up of the engine and its process tree: the main process's start
// steps in their fixed order, the forks of the CHILD, the NOTIFIER and one
// modem handler per configured device, and the normal shutdown.
#pragma once

#include <sys/types.h>

// The program: returns the main process's exit status; forked processes
// never return from it.
int engine_main(int argc, char **argv);

// Shutdown after the main spooler loop: stops the children, saves the
// statistics, removes the pid and info files.
void shutdown_engine();

// Waits for every recorded modem handler to end (no bound: the handlers
// already have their SIGTERM and finish the message in hand).
void wait_for_modem_handlers();
