// Lock files and locked moves of message files, and the one routine that
// changes a file (temporary in the same directory, fsync, rename). A message
// file is never lost or duplicated: on failure the source stays.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// The name of every temporary the file layer writes begins with this ("." keeps
// the spool readers away); a crash may leave one behind.
#define TEMPORARY_PREFIX ".quorad-new."

// One convention: 0 on success, -1 on failure with the failing call in sys_error()
// (the moves and writes below also log why).

// Creates path".LOCK" exclusively with "pid title\n"; -1 when it exists (errno
// EEXIST) or cannot be made.
[[nodiscard]] int lock_file(const char *path);
// Removes path".LOCK".
[[nodiscard]] int unlock_file(const char *path);
// Makes a rename, link or unlink in the directory of path durable; a failure is logged.
void sync_dir_of(const char *path);
// Whether path".LOCK" exists.
bool is_locked(const char *path);

// How move_file_locked and copy_file_locked name the file they place.
struct move_options {
    // Keep the base name; else prefix, a full stop (when prefix is not empty) and
    // 6 characters. When a file of the kept name is in the directory or its lock
    // is held (a move of another file of that name, or a lock left behind), the
    // file goes in as "<name>.<6 characters>": nothing is replaced, nothing waits.
    int keep_name = 0;
    // When the file gets a new name: the header line (with its line feed) made
    // from the old name that goes at the end of the header block, added before
    // the target's lock goes (the spooler's Original_filename:); none when null.
    std::string (*name_line)(const char *old_name) = nullptr;
    const char *prefix = "";
    // A held lock of the kept name fails the move instead, for a caller whose
    // source stays where it will look again.
    int leave_if_locked = 0;
};

// What else a move or copy met.
struct move_result {
    int lock_not_taken = 0;   // failed: the target's lock was held or could not be made
    int lock_stayed = 0;      // placed, but the target's lock could not be removed
};

// Moves path into directory under the target's lock; new_path (new_path_size
// bytes) is emptied first and gets the new path on success. On any failure the
// source stays; a move never leaves two copies.
[[nodiscard]] int move_file_locked(const char *path, const char *directory, const move_options &options,
                                   char *new_path, size_t new_path_size, move_result *result = nullptr);
// Start-up, for a lock file left behind: a move across file systems that a
// crash cut short is finished when its source is gone, and its hidden copy
// removed when not.
void finish_interrupted_move(const char *lock);
[[nodiscard]] int copy_file_locked(const char *path, const char *directory, const move_options &options,
                                   char *new_path, size_t new_path_size, move_result *result = nullptr);

// How replace_file_atomically treats the file it replaces.
struct replace_options {
    int keep_owner = 1;    // 0: the new file belongs to this process
    mode_t add_mode = 0;   // bits added to the old file's mode
    // Last look just before the rename; 0 leaves the old file in place.
    int (*still_current)(const char *path, void *context) = nullptr;
    void *context = nullptr;
    // The old file's status when the caller has just taken it (fstat of its open
    // descriptor); null: it is looked up by path.
    const struct stat *current = nullptr;
    // 0: the caller moves the file out of its directory right after and syncs the
    // directory then, which makes this rename durable too.
    int sync_directory = 1;
};

// -1 with a log line, or without one when still_current said no.
[[nodiscard]] int replace_file_atomically(const char *path, const char *data, size_t size);
[[nodiscard]] int replace_file_atomically(const char *path, const char *data, size_t size,
                                          const replace_options &options);
// As replace_file_atomically, with the new content written by fill(fd) (0, or -1
// with sys_error() set). The content never has to be in memory whole.
[[nodiscard]] int replace_file_streamed(const char *path, const std::function<int(int fd)> &fill,
                                        const replace_options &options = replace_options());
// Copies in_fd from offset `from` to its end into out_fd in bounded pieces;
// 0 on success, -1 with sys_error() set.
[[nodiscard]] int copy_file_tail(int in_fd, off_t from, int out_fd);
// Copies the message file in_fd to out_fd, leaving out the header lines whose name
// (with its colon) stands in removal_list as "\nName:" (none when null), and putting
// insert at the end of the header block: before its first blank line, or after the
// last line (given its line feed) when there is none. A small file goes in one read
// and one write, a larger one in bounded pieces. in_size: the size the caller has
// just seen in fstat (-1: looked up here); a file that no longer has it is copied
// in pieces. 0 on success, -1 with sys_error() set.
[[nodiscard]] int copy_message_with_header(int in_fd, int out_fd, const char *removal_list,
                                           const std::string &insert, off_t in_size = -1);
// The same change of a message held in memory.
std::string message_with_header(const char *data, size_t size, const char *removal_list,
                                const std::string &insert);
// Writes a file of the engine's own under path, through a synced temporary and a
// rename: whatever stood there (a symbolic link, another file's hard link) is
// replaced, never written through. -1 with a log line.
[[nodiscard]] int write_fresh_file(const char *path, const char *data, size_t size, mode_t mode);
// Writes data under a name that must not exist yet (link(2) of a synced temporary).
// -1 with errno EEXIST when the name exists (not logged), else logged.
[[nodiscard]] int create_file_exclusively(const char *path, const char *data, size_t size);
