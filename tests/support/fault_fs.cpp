#include "support/fault_fs.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct armed_fault {
    bool on = false;
    std::string under;
    fault_call call = FAULT_WRITE;
    int error = 0;
    bool short_first = false;
    int hits = 0;
} fault;

template <typename F> F real(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool below(const char *path)
{
    return path && fault.under.size() && strncmp(path, fault.under.c_str(), fault.under.size()) == 0;
}

// Whether this call on descriptor fd must fail: a regular file under the directory.
bool hit_fd(fault_call call, int fd)
{
    if (!fault.on || fault.call != call)
        return false;
    struct stat sb;
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0 || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))
        return false;
    path[n] = 0;
    return below(path);
}

bool hit_paths(fault_call call, const char *from, const char *to)
{
    return fault.on && fault.call == call && (below(from) || below(to));
}

int failed()
{
    if (fault.error == FAULT_KILL)
        kill(getpid(), SIGKILL);
    fault.hits++;
    errno = fault.error;
    return -1;
}

}   // namespace

void fault_arm(const std::string &under, fault_call call, int error, bool short_first)
{
    fault.under = under;
    fault.call = call;
    fault.error = error;
    fault.short_first = short_first;
    fault.hits = 0;
    fault.on = true;
}

void fault_clear()
{
    fault.on = false;
}

int fault_hits()
{
    return fault.hits;
}

extern "C" {

ssize_t write(int fd, const void *data, size_t size)
{
    static auto real_write = real<ssize_t (*)(int, const void *, size_t)>("write");
    if (!hit_fd(FAULT_WRITE, fd))
        return real_write(fd, data, size);
    if (fault.short_first && size > 1 && fault.error != FAULT_KILL) {
        fault.short_first = false;
        fault.hits++;
        return real_write(fd, data, size / 2);
    }
    return failed();
}

int fsync(int fd)
{
    static auto real_fsync = real<int (*)(int)>("fsync");
    return hit_fd(FAULT_FSYNC, fd) ? failed() : real_fsync(fd);
}

int fdatasync(int fd)
{
    static auto real_fdatasync = real<int (*)(int)>("fdatasync");
    return hit_fd(FAULT_FSYNC, fd) ? failed() : real_fdatasync(fd);
}

int rename(const char *from, const char *to)
{
    static auto real_rename = real<int (*)(const char *, const char *)>("rename");
    return hit_paths(FAULT_RENAME, from, to) ? failed() : real_rename(from, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags)
{
    static auto real_renameat2 =
        real<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2");
    return hit_paths(FAULT_RENAME, from, to) ? failed() : real_renameat2(from_dir, from, to_dir, to, flags);
}

int link(const char *from, const char *to)
{
    static auto real_link = real<int (*)(const char *, const char *)>("link");
    return hit_paths(FAULT_LINK, from, to) ? failed() : real_link(from, to);
}

int unlink(const char *path)
{
    static auto real_unlink = real<int (*)(const char *)>("unlink");
    return hit_paths(FAULT_UNLINK, path, nullptr) ? failed() : real_unlink(path);
}
}
