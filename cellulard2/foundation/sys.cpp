/*
 * Wraps system calls so that callers see one convention: a failing call records its name, argument
 * and reason in a per-thread text, keeps errno and gives -1 or null. Calls that a signal may
 * interrupt are repeated in small loops, and full reads and writes continue after short transfers.
 * Opening files that others may have planted goes through sys_open_checked, on which the append,
 * stream and whole-file readers build. sys_open_as_user goes further and opens in a forked child
 * with another user's ids, passing the descriptor back over a socket.
 */
#include "foundation/sys.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <ctime>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// One text per thread, so a failure in one thread does not overwrite what another is about to
// read. Success does not clear it; it is meaningful only right after a failure.
static thread_local char error_text[512];

static int fail(const char *call, const char *arg)
{
    // Formatting the text may itself change errno, so the value is taken first and put back last.
    // The fixed -1 lets int wrappers return this call directly.
    int saved = errno;
    if (arg)
        snprintf(error_text, sizeof error_text, "%s(%s): %s", call, arg, strerror(saved));
    else
        snprintf(error_text, sizeof error_text, "%s: %s", call, strerror(saved));
    errno = saved;
    return -1;
}

const char *sys_error()
{
    return error_text;
}

int sys_close_descriptor(int fd)
{
    return ::close(fd);
}

int sys_open(const char *path, int flags, mode_t mode)
{
    int fd;
    do
        fd = ::open(path, flags | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        fail("open", path);
    return fd;
}

// For files that opened but fail a check. No system call has failed at that point, so the caller
// picks the errno; it is set after close, which could change it.
static int refuse(int fd, const char *path, int error, const char *why)
{
    ::close(fd);
    snprintf(error_text, sizeof error_text, "open(%s): %s", path, why);
    errno = error;
    return -1;
}

int sys_open_checked(const char *path, int flags, mode_t mode, bool own, struct stat *seen)
{
    // A FIFO opened for reading succeeds at once and is turned away by the file type test; opened
    // for writing without a reader it fails at once with ENXIO. O_NOFOLLOW covers only the last
    // component of the path, so links among the directories are still followed.
    int fd = sys_open(path, flags | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0)
        return -1;
    // The checks below work on the caller's struct when there is one, so what the caller gets is
    // exactly the status that was judged.
    struct stat local, &sb = seen ? *seen : local;
    // The status comes from the descriptor and not from the path, so a name that is switched after
    // the open cannot change what is checked.
    if (fstat(fd, &sb) != 0) {
        fail("fstat", path);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(sb.st_mode))
        return refuse(fd, path, EINVAL, "not a regular file");
    // A count of 0 is refused too: that is a file whose last name was removed after it was opened.
    if (sb.st_nlink != 1)
        return refuse(fd, path, EMLINK, "the file has other hard links");
    if (own && sb.st_uid != geteuid())
        return refuse(fd, path, EPERM, "the file belongs to another user");
    return fd;
}

int sys_open_append_own(const char *path, mode_t mode)
{
    return sys_open_checked(path, O_WRONLY | O_APPEND | O_CREAT, mode);
}

FILE *sys_open_stream_checked(const char *path, bool own, struct stat *seen)
{
    unique_fd fd(sys_open_checked(path, O_RDONLY, 0, own, seen));
    if (!fd)
        return nullptr;
    return sys_stream_of(std::move(fd), "r");
}

FILE *sys_open_stream(const char *path, const char *mode)
{
    char with_cloexec[8];
    // "r" becomes "re". The buffer leaves room for a mode of up to six characters.
    snprintf(with_cloexec, sizeof with_cloexec, "%se", mode);
    FILE *file;
    do
        file = ::fopen(path, with_cloexec);
    while (!file && errno == EINTR);
    if (!file)
        fail("fopen", path);
    return file;
}

FILE *sys_stream_of(unique_fd fd, const char *mode)
{
    // fd is held by value, so on failure its destructor closes the descriptor. On success it must
    // be released, or stream and owner would both close the same number.
    FILE *file = ::fdopen(fd.get(), mode);
    if (!file) {
        fail("fdopen", nullptr);
        return nullptr;
    }
    (void)fd.release();   // the stream closes it now
    return file;
}

int sys_fstat(int fd, struct stat *sb, const char *path)
{
    if (::fstat(fd, sb) != 0)
        return fail("fstat", path);
    return 0;
}

DIR *sys_opendir(const char *path)
{
    // opendir opens its descriptor close-on-exec.
    DIR *dir = ::opendir(path);
    if (!dir)
        fail("opendir", path);
    return dir;
}

int sys_mkstemp(char *pattern)
{
    int fd = ::mkostemp(pattern, O_CLOEXEC);
    if (fd < 0)
        fail("mkstemp", pattern);
    return fd;
}

int sys_pipe(int fds[2])
{
    if (::pipe2(fds, O_CLOEXEC) < 0)
        return fail("pipe", nullptr);
    return 0;
}

int sys_close(int fd)
{
    // close is not retried on EINTR: the descriptor is gone either way on Linux.
    if (::close(fd) < 0 && errno != EINTR)
        return fail("close", nullptr);
    return 0;
}

// Calls read_at(done) until size bytes or end of file; bytes read or -1.
template <typename Read> static ssize_t read_until_full(const char *call, size_t size, Read read_at)
{
    // Asked for 8 bytes of a 3-byte file, the first call gives 3, the second gives 0 and the
    // result is 3. An error after some data still gives -1, so the caller does not learn how much
    // had arrived.
    size_t done = 0;
    while (done < size) {
        ssize_t n = read_at(done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(call, nullptr);
        }
        if (n == 0)
            break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

ssize_t sys_read_full(int fd, void *buffer, size_t size)
{
    return read_until_full("read", size,
                           [&](size_t done) { return ::read(fd, (char *)buffer + done, size - done); });
}

ssize_t sys_pread(int fd, void *buffer, size_t size, off_t offset)
{
    ssize_t n;
    do
        n = ::pread(fd, buffer, size, offset);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        fail("pread", nullptr);
    return n;
}

ssize_t sys_pread_full(int fd, void *buffer, size_t size, off_t offset)
{
    return read_until_full("pread", size, [&](size_t done) {
        // The offset advances together with the buffer. pread leaves the descriptor's own file
        // position alone.
        return ::pread(fd, (char *)buffer + done, size - done, offset + (off_t)done);
    });
}

int sys_write_full(int fd, const void *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, (const char *)data + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("write", nullptr);
        }
        // A short write is no failure: if 3 of 10 bytes went out, the next round writes the other
        // 7 from data + 3.
        done += (size_t)n;
    }
    return 0;
}

// fsync and fdatasync alike: retried on a signal, a failure logged by name.
static int sync_with(int (*sync_fn)(int), const char *name, int fd)
{
    int r;
    do
        r = sync_fn(fd);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return fail(name, nullptr);
    return 0;
}

int sys_fsync(int fd)
{
    return sync_with(::fsync, "fsync", fd);
}

int sys_fdatasync(int fd)
{
    return sync_with(::fdatasync, "fdatasync", fd);
}

int sys_fsync_dir_of(const char *path)
{
    // Cuts the path at its last slash: "a/b" syncs "a", "/x" syncs "/" and a plain "x" syncs ".".
    // A new or renamed entry lives in the directory, so syncing the file alone does not make its
    // name durable.
    char dir[4096];
    snprintf(dir, sizeof dir, "%s", path);
    char *slash = strrchr(dir, '/');
    if (!slash)
        snprintf(dir, sizeof dir, ".");
    else if (slash == dir)
        dir[1] = 0;
    else
        *slash = 0;
    unique_fd fd(sys_open(dir, O_RDONLY | O_DIRECTORY));
    if (!fd)
        return -1;
    return sys_fsync(fd.get());
}

int sys_rename(const char *from, const char *to)
{
    if (::rename(from, to) < 0)
        return fail("rename", from);
    return 0;
}

int sys_rename_noreplace(const char *from, const char *to)
{
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    // These three errors mean that the flag is not supported here, so the fallback below applies.
    // Others, such as EEXIST, are real answers and end the call.
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return fail("renameat2", from);
    // The kernel or file system cannot refuse an existing name itself: look first.
    struct stat st;
    // lstat and not stat, so that a dangling symbolic link under the target name also counts as an
    // existing name.
    if (::lstat(to, &st) == 0) {
        errno = EEXIST;
        return fail("rename", to);
    }
    if (errno != ENOENT)
        return fail("lstat", to);
    return sys_rename(from, to);
}

int sys_link(const char *from, const char *to)
{
    if (::link(from, to) < 0)
        return fail("link", to);
    return 0;
}

int sys_unlink(const char *path)
{
    if (::unlink(path) < 0)
        return fail("unlink", path);
    return 0;
}

void sys_unlink_quietly(const char *path)
{
    // Callers use this while cleaning up after another failure, whose errno must survive.
    int saved = errno;
    ::unlink(path);
    errno = saved;
}

int sys_dup(int fd)
{
    // Takes the lowest free number from 3 up, so the copy never lands on standard input, output or
    // error, even when one of them is closed.
    int r = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (r < 0)
        fail("dup", nullptr);
    return r;
}

pid_t sys_waitpid(pid_t pid, int *status, int options)
{
    pid_t r;
    do
        r = ::waitpid(pid, status, options);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        fail("waitpid", nullptr);
    return r;
}

pid_t sys_fork()
{
    pid_t pid = ::fork();
    if (pid < 0)
        fail("fork", nullptr);
    return pid;
}

int sys_kill(pid_t pid, int sig)
{
    if (::kill(pid, sig) < 0)
        return fail("kill", nullptr);
    return 0;
}

void sys_kill_quietly(pid_t pid, int sig)
{
    int saved = errno;
    ::kill(pid, sig);
    errno = saved;
}

void sys_nap_usec(long long usec)
{
    if (usec <= 0)
        return;
    struct timespec ts;
    ts.tv_sec = (time_t)(usec / 1000000);
    // 1500000 microseconds become 1 second and 500000 * 1000 = 500000000 nanoseconds, which stays
    // below the limit of one second that nanosleep sets for this field.
    ts.tv_nsec = (long)(usec % 1000000) * 1000;
    ::nanosleep(&ts, nullptr);
}

int sys_stat(const char *path, struct stat *sb)
{
    if (::stat(path, sb) != 0)
        return fail("stat", path);
    return 0;
}

int sys_lstat(const char *path, struct stat *sb)
{
    if (::lstat(path, sb) != 0)
        return fail("lstat", path);
    return 0;
}

int sys_access(const char *path, int mode)
{
    if (::access(path, mode) != 0)
        return fail("access", path);
    return 0;
}

int sys_chmod(const char *path, mode_t mode)
{
    if (::chmod(path, mode) != 0)
        return fail("chmod", path);
    return 0;
}

int sys_fchmod(int fd, mode_t mode)
{
    if (::fchmod(fd, mode) != 0)
        return fail("fchmod", nullptr);
    return 0;
}

int sys_fchown(int fd, uid_t uid, gid_t gid)
{
    if (::fchown(fd, uid, gid) != 0)
        return fail("fchown", nullptr);
    return 0;
}

int sys_ftruncate(int fd, off_t size)
{
    int r;
    do
        r = ::ftruncate(fd, size);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return fail("ftruncate", nullptr);
    return 0;
}

off_t sys_lseek(int fd, off_t offset, int whence)
{
    off_t r = ::lseek(fd, offset, whence);
    if (r < 0)
        fail("lseek", nullptr);
    return r;
}

int sys_flock(int fd, int operation)
{
    int r;
    do
        r = ::flock(fd, operation);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return fail("flock", nullptr);
    return 0;
}

ssize_t sys_readlink(const char *path, char *buffer, size_t size)
{
    ssize_t n = ::readlink(path, buffer, size);
    if (n < 0)
        fail("readlink", path);
    return n;
}

struct dirent *sys_readdir(DIR *dir)
{
    // readdir returns null both at the end and on an error, and changes errno only for the error.
    // Without this reset, an old errno would look like a failure.
    errno = 0;
    struct dirent *entry = ::readdir(dir);
    if (!entry && errno)
        fail("readdir", nullptr);
    return entry;
}

int sys_read_file(const char *path, std::string &text, size_t max, bool own)
{
    text.clear();
    unique_fd fd(sys_open_checked(path, O_RDONLY, 0, own));
    if (!fd)
        return -1;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            text.clear();
            return fail("read", path);
        }
        if (n == 0)
            return 0;
        // Tested before the append, so text never grows beyond max. A file of exactly max bytes is
        // accepted.
        if (text.size() + (size_t)n > max) {
            text.clear();
            snprintf(error_text, sizeof error_text, "read(%s): larger than %zu bytes", path, max);
            errno = EFBIG;
            return -1;
        }
        text.append(buffer, (size_t)n);
    }
}

void *sys_map_shared(size_t size)
{
    void *memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        fail("mmap", nullptr);
        return nullptr;
    }
    return memory;
}

sys_user_ids sys_user_ids_of(uid_t uid, gid_t fallback_gid)
{
    sys_user_ids ids;
    ids.uid = uid;
    // Stays in force when the lookup below finds no such user; group_count is then 0, so the child
    // ends up with no supplementary groups.
    ids.gid = fallback_gid;
    struct passwd pw, *found = nullptr;
    char buffer[2048];
    if (getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) != 0 || !found)
        return ids;
    ids.gid = pw.pw_gid;
    // n goes in as the room in groups and comes back as the count found. When there are too many,
    // glibc stores the number needed, which must not become group_count because it exceeds the
    // array.
    int n = 64;
    if (getgrouplist(pw.pw_name, pw.pw_gid, ids.groups, &n) < 0)
        n = 64;   // more groups than room: the first 64 are filled in
    ids.group_count = n;
    return ids;
}

namespace {

// What the child hands back beside the descriptor.
struct open_answer {
    // What open_fn stored, or -1 when the child could not take the user's ids.
    int code;
    // The child's errno; the parent uses it only when no descriptor came along.
    int error;
};

[[noreturn]] void open_child(int sock, const sys_user_ids &ids, int (*open_fn)(const char *, int *),
                             const char *path)
{
    open_answer answer = {-1, 0};
    int fd = -1;
    // The order matters: groups and gid have to change while the process still has the right to
    // change them, which setuid gives up.
    if (setgroups((size_t)ids.group_count, ids.groups) != 0 || setgid(ids.gid) != 0 || setuid(ids.uid) != 0) {
        answer.error = errno;
    } else {
        fd = open_fn(path, &answer.code);
        answer.error = errno;
    }
    struct iovec iov = {&answer, sizeof answer};
    // The union gives the byte buffer the alignment that a cmsghdr needs.
    union {
        char buffer[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Without a descriptor the message carries the answer alone, so the parent finds no SCM_RIGHTS
    // entry and its fd stays -1.
    if (fd >= 0) {
        msg.msg_control = control.buffer;
        msg.msg_controllen = sizeof control.buffer;
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    // MSG_NOSIGNAL turns a vanished parent into an EPIPE error instead of a SIGPIPE.
    while (sendmsg(sock, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    // _exit skips exit handlers and stdio flushing, which would otherwise act on state copied from
    // the parent, such as writing its buffered output twice.
    _exit(0);
}

}   // namespace

int sys_open_as_user(const sys_user_ids &ids, int (*open_fn)(const char *path, int *code), const char *path,
                     int *code)
{
    *code = -1;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return fail("socketpair", nullptr);
    unique_fd mine(pair[0]), theirs(pair[1]);
    pid_t pid = fork();
    if (pid < 0)
        return fail("fork", nullptr);
    if (pid == 0)
        open_child(theirs.get(), ids, open_fn, path);
    // The parent has to drop its copy of the child's end. Otherwise recvmsg would wait forever if
    // the child died without answering, because the socket would still have an open writer.
    theirs.reset();

    open_answer answer = {-1, EIO};
    union {
        char buffer[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    struct iovec iov = {&answer, sizeof answer};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.buffer;
    msg.msg_controllen = sizeof control.buffer;
    ssize_t got;
    // Close-on-exec does not travel with a passed descriptor, so it is requested again on receipt.
    do
        got = recvmsg(mine.get(), &msg, MSG_CMSG_CLOEXEC);
    while (got < 0 && errno == EINTR);
    // waitpid may overwrite errno, so recvmsg's value is kept for the report. The child is reaped
    // on success and failure alike, so it does not remain as a zombie.
    int saved = errno;
    int status;
    (void)sys_waitpid(pid, &status, 0);
    // 0 bytes means that the child ended without answering; as recvmsg set no errno for that, EIO
    // is reported.
    if (got != (ssize_t)sizeof answer) {
        errno = got < 0 ? saved : EIO;
        return fail("recvmsg", path);
    }
    int fd = -1;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
            memcpy(&fd, CMSG_DATA(c), sizeof fd);
    *code = answer.code;
    if (fd < 0) {
        errno = answer.error;
        // A negative code covers the whole change of ids, so "setuid" may also stand for a failed
        // setgroups or setgid.
        return fail(answer.code < 0 ? "setuid" : "open", path);
    }
    return fd;
}
