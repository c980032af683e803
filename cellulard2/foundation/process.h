// Process identity and the signal flags of the current engine process.
// Every process (main, modem handler, NOTIFIER, CHILD) holds its own copy;
// the signal handlers set these flags (and change dispositions, forward SIGTERM).
#pragma once

#include <csignal>
#include <ctime>
#include <sys/types.h>

// The process_id of the processes that are no modem handler; a handler's is its
// slot, 0 .. MAX_DEVICES - 1.
enum { PROCESS_MAIN = -1, PROCESS_NOTIFIER = -2, PROCESS_CHILD = -3 };
extern int process_id;
// 1 in a modem handler process, whose process_id indexes the device tables.
int in_modem_handler();
// "quorad" for the main process, else the device name, "NOTIFIER" or "CHILD".
extern char process_title[32];

extern volatile sig_atomic_t terminate;
extern volatile sig_atomic_t sigcont_received;
extern volatile sig_atomic_t sigusr2_received;
extern volatile sig_atomic_t sigchld_received;

extern pid_t main_process_pid;
// Main process only: its children; 0 = none (never started, fork failed or reaped).
extern pid_t modem_handler_pid[4];
extern pid_t child_pid;
extern pid_t notifier_pid;
// This process's id, looked up once; a forked child looks its own up afresh.
pid_t own_pid();

// When the current process started its work (termination messages).
extern time_t process_start_time;

// A fatal error, after the caller logged and alarmed the reason: all = 1 stops
// the whole engine, 0 only the calling modem handler. The engine installs its
// stop (children, pid file) at start; without one the process just exits 1.
[[noreturn]] void abnormal_termination(int all);
void set_abnormal_termination(void (*stop)(int all));

// Flushes standard output and error and ends the process without running
// static destructors (the status threads of the main process may still run).
[[noreturn]] void engine_exit(int status);

// Directory for temporary hook output and work files (TMPDIR, TEMPDIR, "/tmp").
extern char temp_dir[4096];
// Fills temp_dir from the environment.
void init_temp_dir();
