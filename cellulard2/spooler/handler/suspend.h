// Suspend file and configuration refresh of a modem handler: holds the handler
// while the suspend file names its modem.
#pragma once

#include <cstddef>

// started: 0 before the first pass, 1 inside the loop.
// Returns 0 stop the handler, 1 go on, 2 a suspend ended (clear quick).
int check_suspend(int started);

// 1 when one cleaned line of the suspend file suspends the modem `name`.
int suspend_line_matches(const char *line, const char *name);

struct suspend_scan {
    int suspends;      // a line suspends this modem; reason holds its text
    int names_known;   // some line suspends a configured modem (or the file is empty)
    char reason[4096];
};
// Reads the suspend file for the modem `name`; 0 when it did not open.
int scan_suspend_file(const char *path, const char *name, suspend_scan &scan);
