// The system-call edge: each call wrapped once, EINTR retried, short reads and
// writes looped, the call's name and strerror(errno) in the error text.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>

// Owns one descriptor; closes it on destruction.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept;
    ~unique_fd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Text of the last failing call: "open(/x): No such file or directory".
const char *sys_error();

int sys_open(const char *path, int flags, mode_t mode = 0);
// Opens path for appending, created with mode when missing. A symbolic link, a
// file that is not regular and a file with other hard links are refused, so
// whoever may write the directory cannot point the engine's writes elsewhere.
int sys_open_append_own(const char *path, mode_t mode);
int sys_close(int fd);
// Reads until size bytes or end of file; bytes read or -1.
ssize_t sys_read_full(int fd, void *buffer, size_t size);
// Writes all size bytes; 1 or 0.
int sys_write_full(int fd, const void *data, size_t size);
int sys_fsync(int fd);
// fsync of the directory holding path.
int sys_fsync_dir_of(const char *path);
int sys_rename(const char *from, const char *to);
int sys_link(const char *from, const char *to);
int sys_unlink(const char *path);
int sys_dup(int fd);
pid_t sys_waitpid(pid_t pid, int *status, int options);
// Whole file into text; 1 or 0.
int sys_read_file(const char *path, std::string &text);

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
int sys_open_as_user(const sys_user_ids &ids, int (*open_fn)(const char *path, int *code), const char *path,
                     int *code);
