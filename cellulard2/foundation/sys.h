// The system-call edge: each call wrapped once, EINTR retried, short reads and
// writes looped, every descriptor and stream close-on-exec so no hook inherits it.
// One convention: -1 (or a null pointer) on failure with errno kept and the call's
// name and strerror(errno) in sys_error(); 0 or the result (descriptor, bytes, pid).
// Left direct, each for its reason: a forked child before exec and the signal
// handlers (async-signal-safe calls only); the non-blocking serial, socket and
// inotify loops, which read errno themselves; signal dispositions and masks,
// _exit, and the start-up's daemon and user switch (their own start-up texts).
#pragma once

#include <cstddef>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <type_traits>

// Owns one handle (a descriptor, a stream, a directory) and closes it with Close
// on destruction; Empty is the value that holds none.
template <typename Handle, int (*Close)(Handle), Handle Empty> class unique_handle {
public:
    unique_handle() = default;
    explicit unique_handle(Handle handle) : handle_(handle) {}
    unique_handle(const unique_handle &) = delete;
    unique_handle &operator=(const unique_handle &) = delete;
    unique_handle(unique_handle &&other) noexcept : handle_(other.release()) {}
    unique_handle &operator=(unique_handle &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~unique_handle() { reset(); }
    Handle get() const { return handle_; }
    explicit operator bool() const { return valid(handle_); }
    [[nodiscard]] Handle release()
    {
        Handle handle = handle_;
        handle_ = Empty;
        return handle;
    }
    // A failed close is not reported: the handle is gone either way.
    void reset(Handle handle = Empty)
    {
        if (valid(handle_))
            Close(handle_);
        handle_ = handle;
    }

private:
    static bool valid(Handle handle)
    {
        if constexpr (std::is_pointer_v<Handle>)
            return handle != nullptr;
        else
            return handle >= 0;
    }
    Handle handle_ = Empty;
};

// close(2) for unique_fd: it leaves sys_error() alone, which a caller may still read.
int sys_close_descriptor(int fd);
using unique_fd = unique_handle<int, sys_close_descriptor, -1>;
using unique_file = unique_handle<FILE *, fclose, nullptr>;
using unique_dir = unique_handle<DIR *, closedir, nullptr>;

// Text of the last failing call: "open(/x): No such file or directory".
const char *sys_error();

// O_CLOEXEC is always added.
[[nodiscard]] int sys_open(const char *path, int flags, mode_t mode = 0);
// The one way to open a file where someone else may write (a spool directory, a
// configured path): a symbolic link is refused (O_NOFOLLOW), a FIFO never blocks
// the open (O_NONBLOCK), and the descriptor must be a regular file with one link
// and, when own is set, owned by the engine's effective user. flags is O_RDONLY,
// or O_WRONLY | O_APPEND with O_CREAT (created with mode). The name is a hint, the
// descriptor is the truth; its fstat goes to seen when given.
[[nodiscard]] int sys_open_checked(const char *path, int flags, mode_t mode = 0, bool own = false,
                                   struct stat *seen = nullptr);
// Appends to the engine's own log-like files: sys_open_checked for appending.
[[nodiscard]] int sys_open_append_own(const char *path, mode_t mode);
// sys_open_checked for reading, as a stream.
[[nodiscard]] FILE *sys_open_stream_checked(const char *path, bool own = false,
                                           struct stat *seen = nullptr);
[[nodiscard]] int sys_close(int fd);
// fopen with close-on-exec ("e" is added to mode).
[[nodiscard]] FILE *sys_open_stream(const char *path, const char *mode);
// A stream on fd; on success the stream owns fd, on failure fd is closed.
[[nodiscard]] FILE *sys_stream_of(unique_fd fd, const char *mode);
// fstat(2); path only names the file in sys_error().
[[nodiscard]] int sys_fstat(int fd, struct stat *sb, const char *path);
[[nodiscard]] DIR *sys_opendir(const char *path);
// mkostemp with close-on-exec; pattern ends in "XXXXXX" and gets the name.
[[nodiscard]] int sys_mkstemp(char *pattern);
[[nodiscard]] int sys_pipe(int fds[2]);
// Reads until size bytes or end of file; bytes read.
[[nodiscard]] ssize_t sys_read_full(int fd, void *buffer, size_t size);
// One pread at offset, retried on a signal; it may give fewer bytes than asked.
[[nodiscard]] ssize_t sys_pread(int fd, void *buffer, size_t size, off_t offset);
// Reads up to size bytes at offset (fewer only at the end of the file); bytes read.
[[nodiscard]] ssize_t sys_pread_full(int fd, void *buffer, size_t size, off_t offset);
// Writes all size bytes.
[[nodiscard]] int sys_write_full(int fd, const void *data, size_t size);
[[nodiscard]] int sys_fsync(int fd);
// Data and size only: enough for a file whose name is already durable.
[[nodiscard]] int sys_fdatasync(int fd);
// fsync of the directory holding path.
[[nodiscard]] int sys_fsync_dir_of(const char *path);
[[nodiscard]] int sys_rename(const char *from, const char *to);
// rename that never replaces an existing file, also where RENAME_NOREPLACE is missing.
[[nodiscard]] int sys_rename_noreplace(const char *from, const char *to);
[[nodiscard]] int sys_link(const char *from, const char *to);
[[nodiscard]] int sys_unlink(const char *path);
// Removes a temporary or leftover file whose removal no caller depends on.
void sys_unlink_quietly(const char *path);
[[nodiscard]] int sys_dup(int fd);
[[nodiscard]] pid_t sys_waitpid(pid_t pid, int *status, int options);
[[nodiscard]] pid_t sys_fork();
[[nodiscard]] int sys_kill(pid_t pid, int sig);
// Signals a process where one already gone is no fault.
void sys_kill_quietly(pid_t pid, int sig);
// One sleep of at most usec, deliberately not resumed: a handled signal cuts it
// short and the caller tests its flags.
void sys_nap_usec(long long usec);
[[nodiscard]] int sys_stat(const char *path, struct stat *sb);
[[nodiscard]] int sys_lstat(const char *path, struct stat *sb);
[[nodiscard]] int sys_access(const char *path, int mode);
[[nodiscard]] int sys_chmod(const char *path, mode_t mode);
[[nodiscard]] int sys_fchmod(int fd, mode_t mode);
[[nodiscard]] int sys_fchown(int fd, uid_t uid, gid_t gid);
[[nodiscard]] int sys_ftruncate(int fd, off_t size);
[[nodiscard]] off_t sys_lseek(int fd, off_t offset, int whence);
[[nodiscard]] int sys_flock(int fd, int operation);
// readlink(2); the length read, the text not terminated.
[[nodiscard]] ssize_t sys_readlink(const char *path, char *buffer, size_t size);
// The next entry, or null at the end (errno 0) or on failure (errno set).
[[nodiscard]] struct dirent *sys_readdir(DIR *dir);
// Whole file into text, opened by sys_open_checked; a file of more than max bytes
// fails with EFBIG and leaves text empty.
[[nodiscard]] int sys_read_file(const char *path, std::string &text, size_t max, bool own = false);
// Zeroed memory shared with the processes forked later (never unmapped); null on failure.
[[nodiscard]] void *sys_map_shared(size_t size);

// A user's ids, to act with that user's rights.
struct sys_user_ids {
    uid_t uid = 0;
    gid_t gid = 0;
    int group_count = 0;
    gid_t groups[64] = {};
};
// The ids of the user uid: its passwd group and groups, or only fallback_gid
// when the system knows no such user.
sys_user_ids sys_user_ids_of(uid_t uid, gid_t fallback_gid);
// Runs open_fn(path, &code) in a short-lived child with the user's ids, so the
// kernel checks every directory on the path with that user's rights, and hands
// the descriptor it opened back. *code is open_fn's code, or -1 when the child
// could not take the ids or did not answer (errno then says why).
// open_fn must only use async-signal-safe calls: the caller may have threads.
[[nodiscard]] int sys_open_as_user(const sys_user_ids &ids, int (*open_fn)(const char *path, int *code),
                                   const char *path, int *code);
