// The CHILD process: runs the configured child program for the lifetime of
// the engine and then ends; the main process reports its end.
#pragma once

// Runs command through /bin/sh -c and waits for it; the exit status, or -1.
int run_child_command(const char *command);

// The CHILD's whole life after its fork; ends with status 127.
[[noreturn]] void child_main();
