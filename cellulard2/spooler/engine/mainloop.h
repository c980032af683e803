// Main spooler loop of the main process: keeps the process tree in view
// (reaps and reports ended children), guards the pid file, runs the global
// regular run and hands outgoing files to the checks one per pass.
#pragma once

#include <ctime>

// Runs until terminate is set.
void mainspooler();
// After a SIGCHLD: reports and forgets every child that has ended.
void reap_children();
// Ends the engine abnormally when the pid file names another process.
void check_pid_file();
// The global regular_run when its interval has passed; always 1 (go on).
int main_regular_run(time_t *last_run);

// " Exited, status %d.", " Killed by signal %d." or "" for a wait status.
void describe_wait_status(int status, char *text, int size);
