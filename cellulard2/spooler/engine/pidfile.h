// Pid file and info file of the main process. The pid file's first line is
// the main process's id and a line end; it names the engine that owns the
// spool, so a process that finds another engine's id in it never removes it.
#pragma once

#include <sys/types.h>

// 1 when the file was created (mode 0644) and the id fully written.
int write_pid_file(const char *path);
// The id the file names when it is not the caller's own; 0 for none, for
// the own id (with or without a line end) or for an unreadable file.
pid_t read_pid_file(const char *path);
// Deletes the file unless path is empty.
void remove_file(const char *path);
// Deletes the pid file only when it names this process: a start that failed
// early, or a forked process, must not remove the file of a running engine.
void remove_own_pid_file(const char *path);
// The id of another live engine (same program) that the pid file names, else 0.
pid_t running_engine_pid(const char *path);
