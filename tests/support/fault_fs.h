// Failing file-system calls for tests of the file layer and the spool steps
// above it. A test that uses fault_arm links this in, and then the write,
// fsync, fdatasync, rename, renameat2, link and unlink calls of the program's own
// code (not those inside the C library) pass through here: they act as usual
// until a fault is armed, and then fail for files under one directory only.
#pragma once

#include <cerrno>
#include <string>

enum fault_call { FAULT_WRITE, FAULT_FSYNC, FAULT_RENAME, FAULT_LINK, FAULT_UNLINK };
// As the error: the process is killed by SIGKILL at that call instead, as a
// crash or a power cut would end it there.
enum { FAULT_KILL = -1 };

// From now on every `call` on a file whose path begins with `under` (a
// descriptor's file, or either path of a rename or link) fails with `error`. With short_first the
// first such write puts half its bytes in and reports that, as a full disk does.
void fault_arm(const std::string &under, fault_call call, int error, bool short_first = false);
// Everything passes again.
void fault_clear();
// Calls failed (or cut short) since the last fault_arm.
int fault_hits();

// The faults every writer must survive; its last step is a rename (a
// replacement) or a link (a new name).
struct fault_case {
    const char *what;
    fault_call call;
    int error;
    bool short_first;
};
inline const fault_case standard_faults[] = {
    {"failing fsync", FAULT_FSYNC, EIO, false},
    {"full disk", FAULT_WRITE, ENOSPC, false},
    {"short write, then a full disk", FAULT_WRITE, ENOSPC, true},
    {"failing rename", FAULT_RENAME, EIO, false},
    {"failing link", FAULT_LINK, EIO, false},
};
