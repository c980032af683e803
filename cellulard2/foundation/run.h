// Runs external commands (hooks) through the configured shell, copies their
// output into the log and reports their exit status.
#pragma once

// The command could not be started, or its end not seen.
enum { RUN_NOT_RUN = -1 };

// Exit status 0..255, 128+n when ended by signal n, RUN_NOT_RUN when it could not run.
int run_external(const char *command, const char *label);
