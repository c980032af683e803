// Ends engine processes: the abnormal termination after a fatal error, the
// stopping of the main process's children (the one exit of a process,
// engine_exit, is foundation/process.h's).
#pragma once

#include <cstdint>

// The engine's abnormal_termination (foundation/process.h): stops children,
// removes the pid file, logs the end. Never returns.
[[noreturn]] void stop_engine_abnormally(int all);
// Makes abnormal_termination end the process through stop_engine_abnormally.
void install_abnormal_termination();

// Main process: waits up to bound_usec for every recorded child (modem
// handlers, CHILD, NOTIFIER) to end, then kills and reaps the rest. Clears
// the entries. Returns the number that had to be killed.
int stop_children_within(int64_t bound_usec);

// How long the abnormal termination waits before it kills what is left.
enum { ABNORMAL_STOP_WAIT_SECONDS = 30 };
