// Runs external commands (hooks) through the configured shell, copies their
// output into the log and reports their exit status.
#pragma once

// Exit status 0..255, 128+n when ended by signal n, -1 when it could not run.
int run_external(const char *command, const char *label);
