// The main process's check before it starts: the settings, directories and
// programs it relies on, and the spool made ready (what a crash left behind
// removed, the concatenation storage moved to saved).
#pragma once

#include <sys/types.h>

// Returns problems + own count of major problems.
int startup_check(int problems);
// Removes the lock files in every spool directory that name the process (one
// that has ended, so its files can be taken again); their count.
int remove_locks_of_process(pid_t pid);
