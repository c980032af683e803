// Ends engine processes: the abnormal termination after a fatal error, the
// stopping of the main process's children, and the one exit of a process.
#pragma once

#include <cstdint>

// After the caller logged and alarmed the reason. all = 1 stops the whole
// engine; 0 stops only the calling modem handler. Never returns.
[[noreturn]] void abnormal_termination(int all);

// Flushes standard output and error and ends the process without running
// static destructors (the status threads of the main process may still run).
[[noreturn]] void engine_exit(int status);

// Main process: waits up to bound_usec for every recorded child (modem
// handlers, CHILD, NOTIFIER) to end, then kills and reaps the rest. Clears
// the entries. Returns the number that had to be killed.
int stop_children_within(int64_t bound_usec);

// How long the abnormal termination waits before it kills what is left.
enum { ABNORMAL_STOP_WAIT_SECONDS = 30 };
