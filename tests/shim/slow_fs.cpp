// A preloaded shim for crash tests: every rename, link and fsync of the
// program takes SLOW_FS_MS milliseconds (default 30) longer, as on the
// router's flash, so kills land inside the windows between those calls.
// A write to a file opened with O_DSYNC syncs too: it is slowed after the
// bytes are in, where an fdatasync after it would have been.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

void slow_down()
{
    static long ms = -1;
    if (ms < 0) {
        const char *text = getenv("SLOW_FS_MS");
        ms = text ? atol(text) : 30;
    }
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// SLOW_FS_KILL_AFTER_LINK (or _RENAME): once a link (or a rename) to a name
// containing this text is made, the whole process group is killed, at the
// moment a new file appears (or a file takes its name).
int killed_after(int result, const char *to, const char *variable = "SLOW_FS_KILL_AFTER_LINK")
{
    const char *text = getenv(variable);
    if (result == 0 && text && text[0] && strstr(to, text))
        kill(0, SIGKILL);
    return result;
}

}   // namespace

extern "C" {

int rename(const char *from, const char *to)
{
    slow_down();
    return killed_after(real<int (*)(const char *, const char *)>("rename")(from, to), to,
                        "SLOW_FS_KILL_AFTER_RENAME");
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    slow_down();
    return real<int (*)(int, const char *, int, const char *)>("renameat")(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags)
{
    slow_down();
    return real<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2")(from_dir, from,
                                                                                          to_dir, to, flags);
}

int link(const char *from, const char *to)
{
    slow_down();
    return killed_after(real<int (*)(const char *, const char *)>("link")(from, to), to);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    slow_down();
    return killed_after(real<int (*)(int, const char *, int, const char *, int)>("linkat")(from_dir, from,
                                                                                           to_dir, to, flags),
                        to);
}

int fsync(int fd)
{
    slow_down();
    return real<int (*)(int)>("fsync")(fd);
}

int fdatasync(int fd)
{
    slow_down();
    return real<int (*)(int)>("fdatasync")(fd);
}

ssize_t write(int fd, const void *data, size_t size)
{
    ssize_t n = real<ssize_t (*)(int, const void *, size_t)>("write")(fd, data, size);
    if (n > 0) {
        int flags = fcntl(fd, F_GETFL);
        if (flags != -1 && (flags & O_DSYNC))
            slow_down();
    }
    return n;
}
}
