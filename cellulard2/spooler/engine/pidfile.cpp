// Pid file and info file.
#include "spooler/engine/pidfile.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/files.h"
#include "foundation/sys.h"

int write_pid_file(const char *path)
{
    char text[32];
    int length = snprintf(text, sizeof(text), "%d\n", (int)getpid());
    // A fresh file renamed into place: a link left under the name is replaced, never
    // written through, and a reader never sees an empty file ("no engine").
    return write_fresh_file(path, text, (size_t)length, 0644) == 0;
}

pid_t read_pid_file(const char *path)
{
    unique_file file(sys_open_stream(path, "r"));
    if (!file)
        return 0;
    char line[256];
    bool got = fgets(line, sizeof(line), file.get()) != nullptr;
    file.reset();
    if (!got)
        return 0;
    errno = 0;
    char *end = nullptr;
    long value = strtol(line, &end, 10);
    if (end == line || errno != 0 || value <= 0 || value > INT_MAX)
        return 0;
    // Compared as a number: the own id without a line end is still the own id.
    if ((pid_t)value == getpid())
        return 0;
    return (pid_t)value;
}

void remove_file(const char *path)
{
    if (path && path[0])
        sys_unlink_quietly(path);
}

void remove_own_pid_file(const char *path)
{
    if (!path || !path[0])
        return;
    unique_file file(sys_open_stream(path, "r"));
    if (!file)
        return;
    char line[256];
    bool got = fgets(line, sizeof(line), file.get()) != nullptr;
    file.reset();
    if (got && strtol(line, nullptr, 10) == (long)getpid())
        remove_file(path);
}

pid_t running_engine_pid(const char *path)
{
    pid_t other = read_pid_file(path);
    if (other <= 0)
        return 0;
    if (sys_kill(other, 0) != 0 && errno != EPERM)
        return 0;
    // A stale file may name a reused id: only the same program counts.
    char link[64], theirs[PATH_MAX], ours[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/%d/exe", (int)other);
    ssize_t n = sys_readlink(link, theirs, sizeof(theirs) - 1);
    ssize_t m = sys_readlink("/proc/self/exe", ours, sizeof(ours) - 1);
    if (n <= 0 || m <= 0)
        return 0;
    theirs[n] = 0;
    ours[m] = 0;
    // A program replaced on disk while it runs reads as "<path> (deleted)".
    for (char *text : {theirs, ours}) {
        size_t length = strlen(text);
        const char *mark = " (deleted)";
        size_t mark_length = strlen(mark);
        if (length > mark_length && strcmp(text + length - mark_length, mark) == 0)
            text[length - mark_length] = 0;
    }
    return strcmp(theirs, ours) == 0 ? other : 0;
}
