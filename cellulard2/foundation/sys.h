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
// Zeroed memory shared with the processes forked later (never unmapped); null on failure.
void *sys_map_shared(size_t size);
