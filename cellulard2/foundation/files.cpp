#include "foundation/files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "foundation/timing.h"

enum { NEW_PATH_SIZE = 4096 };

static std::string lock_name(const char *path)
{
    return std::string(path) + ".LOCK";
}

int lock_file(const char *path)
{
    std::string name = lock_name(path);
    // A failed open keeps its errno and its text in sys_error() for the caller.
    unique_fd fd(sys_open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644));
    if (!fd)
        return -1;
    char text[64];
    int n = snprintf(text, sizeof text, "%i %s\n", (int)own_pid(), process_title);
    if (sys_write_full(fd.get(), text, (size_t)n) < 0) {
        int saved = errno;
        fd.reset();
        sys_unlink_quietly(name.c_str());
        errno = saved;
        return -1;
    }
    return 0;
}

int unlock_file(const char *path)
{
    return sys_unlink(lock_name(path).c_str());
}

bool is_locked(const char *path)
{
    return sys_access(lock_name(path).c_str(), F_OK) == 0;
}

// The rename, link or unlink is done; a failed sync of the directory only weakens durability.
void sync_dir_of(const char *path)
{
    if (sys_fsync_dir_of(path) < 0)
        write_log(4, 1, "Cannot sync the directory of %s: %s", path, sys_error());
}

static std::string dir_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        return ".";
    if (slash == path)
        return "/";
    return std::string(path, (size_t)(slash - path));
}

static const char *base_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// What a temporary is to become: its mode, and the owner it takes over (-1: its own).
struct temporary_form {
    mode_t mode = 0644;
    uid_t uid = (uid_t)-1;
    gid_t gid = (gid_t)-1;
};

// Owner and mode, each changed only where the new file differs. Given after the
// content (a write may clear set-id bits) and before the sync, so they are
// durable with it.
static void give_form(int fd, const temporary_form &form)
{
    struct stat sb;
    int known = sys_fstat(fd, &sb, nullptr) == 0;
    if (form.uid != (uid_t)-1 && (!known || sb.st_uid != form.uid || sb.st_gid != form.gid)) {
        // Readers decide by the owner what the file may include.
        (void)!sys_fchown(fd, form.uid, form.gid);
        known = 0;   // a change of owner may clear set-id bits
    }
    if (!known || (sb.st_mode & 07777) != form.mode)
        (void)sys_fchmod(fd, form.mode);   // like the owner: the content is what counts
}

// A synced temporary in dir, named so that no spool reader takes it (or
// dir/hidden, which must not exist yet); fill writes its content (0, or -1
// with sys_error() set).
static std::string write_temporary(const std::string &dir, const std::function<int(int fd)> &fill,
                                   const temporary_form &form = temporary_form(),
                                   const char *hidden = nullptr)
{
    std::string pattern = dir + "/" + (hidden ? hidden : TEMPORARY_PREFIX "XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    unique_fd fd(hidden ? sys_open(name.data(), O_WRONLY | O_CREAT | O_EXCL, 0600)
                        : sys_mkstemp(name.data()));
    if (!fd) {
        write_log(3, 1, "Cannot create a temporary file in %s: %s", dir.c_str(), sys_error());
        return "";
    }
    int filled = fill(fd.get());
    if (filled == 0)
        give_form(fd.get(), form);
    if (filled < 0 || sys_fsync(fd.get()) < 0) {
        write_log(3, 1, "Cannot write %s: %s", name.data(), sys_error());
        fd.reset();
        sys_unlink_quietly(name.data());
        return "";
    }
    return name.data();
}

static temporary_form with_mode(mode_t mode)
{
    temporary_form form;
    form.mode = mode;
    return form;
}

static std::function<int(int fd)> data_filler(const char *data, size_t size)
{
    return [data, size](int fd) { return sys_write_full(fd, data, size); };
}

// COPY_WHOLE: a message file up to this size is read and written whole.
enum { COPY_PIECE = 65536, COPY_WHOLE = 65536 };
// Enough of a header line for its name.
enum { LINE_HEAD = 256 };

// Copies bytes [from, to) of in_fd (to < 0: up to the end) to out_fd.
static int copy_range(int in_fd, off_t from, off_t to, int out_fd)
{
    std::vector<char> piece(COPY_PIECE);
    while (to < 0 || from < to) {
        size_t want = to < 0 || to - from > COPY_PIECE ? (size_t)COPY_PIECE : (size_t)(to - from);
        ssize_t n = sys_pread_full(in_fd, piece.data(), want, from);
        if (n < 0)
            return -1;
        if (n == 0)
            return to < 0 ? 0 : (errno = EIO, -1);   // the file shrank under us
        if (sys_write_full(out_fd, piece.data(), (size_t)n) < 0)
            return -1;
        from += n;
    }
    return 0;
}

int copy_file_tail(int in_fd, off_t from, int out_fd)
{
    return copy_range(in_fd, from, -1, out_fd);
}

struct line_scan {
    off_t next = 0;     // offset after the line's line feed, or the file's end
    int blank = 1;      // only blanks, tabs, CR and the line feed
    int ended = 0;      // ends with a line feed
    std::string head;   // its first bytes, enough for a header name
};

// Only blanks, tabs, CR and line feeds (a NUL counts as blank, as it always did).
static int blank_text(const char *text, size_t size)
{
    for (size_t i = 0; i < size; i++)
        if (!strchr(" \t\r\n", text[i]))
            return 0;
    return 1;
}

// Looks at the line that starts at offset `at` without holding more than a piece of it.
static int scan_line(int fd, off_t at, line_scan &line)
{
    enum { LINE_PIECE = 1024 };
    // Header lines are short: a small piece per read, not a copy-sized buffer per line.
    std::array<char, LINE_PIECE> piece;
    line = line_scan();
    off_t pos = at;
    for (;;) {
        ssize_t n = sys_pread_full(fd, piece.data(), piece.size(), pos);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        const char *nl = (const char *)memchr(piece.data(), '\n', (size_t)n);
        size_t used = nl ? (size_t)(nl - piece.data()) + 1 : (size_t)n;
        if (line.head.size() < LINE_HEAD)
            line.head.append(piece.data(), std::min(used, (size_t)LINE_HEAD - line.head.size()));
        if (line.blank)
            line.blank = blank_text(piece.data(), used);
        pos += (off_t)used;
        if (nl) {
            line.ended = 1;
            break;
        }
    }
    line.next = pos;
    return 0;
}

// Whether a header line's name (up to its colon) stands in the removal list.
static int listed_for_removal(const char *removal_list, const char *head, size_t size)
{
    if (!removal_list || !removal_list[0])
        return 0;
    const char *colon = (const char *)memchr(head, ':', size);
    if (!colon)
        return 0;
    std::string key = "\n" + std::string(head, (size_t)(colon - head) + 1);
    return strstr(removal_list, key.c_str()) != nullptr;
}

namespace {

// The header copy over a file, read in bounded pieces and written as it goes.
struct file_lines {
    int in_fd;
    int out_fd;
    int scan(off_t at, line_scan &line) { return scan_line(in_fd, at, line); }
    int copy(off_t from, off_t to) { return copy_range(in_fd, from, to, out_fd); }
    int put(const std::string &text) { return sys_write_full(out_fd, text.data(), text.size()); }
};

// The same over a small file's bytes, gathered for one write.
struct memory_lines {
    const char *data;
    size_t size;
    std::string out;
    int scan(off_t at, line_scan &line)
    {
        line = line_scan();
        size_t from = (size_t)at;
        const char *nl = (const char *)memchr(data + from, '\n', size - from);
        size_t next = nl ? (size_t)(nl - data) + 1 : size;
        line.head.assign(data + from, std::min(next - from, (size_t)LINE_HEAD));
        line.blank = blank_text(data + from, next - from);
        line.ended = nl != nullptr;
        line.next = (off_t)next;
        return 0;
    }
    int copy(off_t from, off_t to)
    {
        out.append(data + from, (to < 0 ? (off_t)size : to) - from);
        return 0;
    }
    int put(const std::string &text)
    {
        out += text;
        return 0;
    }
};

// Header lines not in the removal list, the insert at the end of the header,
// then the rest as it stands.
template <typename Lines> int copy_with_header(Lines &io, const char *removal_list, const std::string &insert)
{
    off_t pos = 0;
    int last_ended = 1;
    int any = 0;
    line_scan line;
    for (;;) {
        if (io.scan(pos, line) < 0)
            return -1;
        if (line.next == pos)
            break;   // end of the file: no blank line
        if (line.blank) {
            if (io.put(insert) < 0)
                return -1;
            return io.copy(pos, -1);
        }
        if (!listed_for_removal(removal_list, line.head.data(), line.head.size())) {
            if (io.copy(pos, line.next) < 0)
                return -1;
            last_ended = line.ended;
            any = 1;
        }
        pos = line.next;
    }
    // A last header line without its line feed must not run into the insert.
    if (any && !last_ended && !insert.empty() && io.put("\n") < 0)
        return -1;
    return io.put(insert);
}

}   // namespace

std::string message_with_header(const char *data, size_t size, const char *removal_list,
                                const std::string &insert)
{
    memory_lines io{data, size, std::string()};
    io.out.reserve(size + insert.size() + 1);
    (void)copy_with_header(io, removal_list, insert);   // cannot fail in memory
    return io.out;
}

// A small file in one read and one write: 1 done, 0 to be copied in pieces
// (large, or changed since its size was taken), -1 with sys_error() set.
static int copy_message_whole(int in_fd, off_t in_size, int out_fd, const char *removal_list,
                              const std::string &insert)
{
    if (in_size < 0 || in_size > COPY_WHOLE)
        return 0;
    // One byte more than expected tells a file that grew.
    std::vector<char> data((size_t)in_size + 1);
    ssize_t n = sys_pread(in_fd, data.data(), data.size(), 0);
    if (n < 0)
        return -1;
    if (n != in_size)
        return 0;
    std::string out = message_with_header(data.data(), (size_t)n, removal_list, insert);
    return sys_write_full(out_fd, out.data(), out.size()) < 0 ? -1 : 1;
}

int copy_message_with_header(int in_fd, int out_fd, const char *removal_list, const std::string &insert,
                             off_t in_size)
{
    struct stat sb;
    if (in_size < 0 && sys_fstat(in_fd, &sb, nullptr) == 0 && S_ISREG(sb.st_mode))
        in_size = sb.st_size;
    int whole = copy_message_whole(in_fd, in_size, out_fd, removal_list, insert);
    if (whole != 0)
        return whole < 0 ? -1 : 0;
    file_lines io{in_fd, out_fd};
    return copy_with_header(io, removal_list, insert);
}

int replace_file_atomically(const char *path, const char *data, size_t size)
{
    return replace_file_atomically(path, data, size, replace_options());
}

int replace_file_atomically(const char *path, const char *data, size_t size, const replace_options &options)
{
    return replace_file_streamed(path, data_filler(data, size), options);
}

int replace_file_streamed(const char *path, const std::function<int(int fd)> &fill,
                          const replace_options &options)
{
    // The new file takes the old one's mode, and its owner unless told otherwise.
    temporary_form form;
    struct stat sb;
    const struct stat *old = options.current;
    if (!old && sys_stat(path, &sb) == 0)
        old = &sb;
    if (old) {
        form.mode = (old->st_mode & 07777) | options.add_mode;
        if (options.keep_owner) {
            form.uid = old->st_uid;
            form.gid = old->st_gid;
        }
    }
    std::string temp = write_temporary(dir_of(path), fill, form);
    if (temp.empty())
        return -1;
    if (options.still_current && !options.still_current(path, options.context)) {
        sys_unlink_quietly(temp.c_str());
        return -1;
    }
    if (sys_rename(temp.c_str(), path) < 0) {
        write_log(3, 1, "Cannot replace %s: %s", path, sys_error());
        sys_unlink_quietly(temp.c_str());
        return -1;
    }
    if (options.sync_directory)
        sync_dir_of(path);
    return 0;
}

int write_fresh_file(const char *path, const char *data, size_t size, mode_t mode)
{
    std::string temp = write_temporary(dir_of(path), data_filler(data, size), with_mode(mode));
    if (temp.empty())
        return -1;
    if (sys_rename(temp.c_str(), path) < 0) {
        write_log(3, 1, "Cannot write %s: %s", path, sys_error());
        sys_unlink_quietly(temp.c_str());
        return -1;
    }
    sync_dir_of(path);
    return 0;
}

static int create_with_mode(const char *path, const std::function<int(int fd)> &fill, mode_t mode)
{
    std::string temp = write_temporary(dir_of(path), fill, with_mode(mode));
    if (temp.empty())
        return -1;   // logged, errno kept
    int r = sys_link(temp.c_str(), path);
    sys_unlink_quietly(temp.c_str());   // keeps errno and sys_error()
    if (r == 0)
        sync_dir_of(path);
    else if (errno != EEXIST) {
        int saved = errno;
        write_log(3, 1, "Cannot create %s: %s", path, sys_error());
        errno = saved;
    }
    return r;
}

int create_file_exclusively(const char *path, const char *data, size_t size)
{
    return create_with_mode(path, data_filler(data, size), 0644);
}

static void random_chars(char *out, int n)
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned seed = 0;
    static pid_t seeded_in = 0;
    // Each process its own sequence: forked ones would otherwise all draw the same names.
    if (seeded_in != own_pid()) {
        seeded_in = own_pid();
        seed = (unsigned)(time_usec() ^ ((int64_t)seeded_in << 16));
    }
    for (int i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        out[i] = chars[(seed >> 16) % (sizeof chars - 1)];
    }
    out[n] = 0;
}

static std::string unique_candidate(const char *directory, const char *stem)
{
    char tail[8];
    random_chars(tail, 6);
    std::string name = std::string(directory) + "/";
    if (stem && stem[0])
        name += std::string(stem).substr(0, NAME_MAX - 12) + ".";   // room for ".XXXXXX.LOCK"
    return name + tail;
}

static void describe_existing(int level, const std::string &target)
{
    struct stat sb;
    char what[80] = "(gone)", when[32];
    if (sys_stat(target.c_str(), &sb) == 0) {
        struct tm tm_value;
        localtime_r(&sb.st_mtime, &tm_value);
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm_value);
        snprintf(what, sizeof what, "%lld bytes, modified %s", (long long)sb.st_size, when);
    }
    write_log(level, 1, "File already exists and it was locked: %s %s", target.c_str(), what);
}

enum { TARGET_LOCKED = 1, TARGET_NONE_FREE = 0, TARGET_HELD = 2, TARGET_FAILED = -1 };

// Locks the name the file is to get: directory/name, or with no name a unique
// one of stem, a full stop (when stem is not empty) and six characters.
static int lock_target(const char *directory, const char *name, const char *stem, std::string &target)
{
    if (name) {
        target = std::string(directory) + "/" + name;
        if (lock_file(target.c_str()) == 0)
            return TARGET_LOCKED;
        if (errno == EEXIST)
            return TARGET_HELD;
        write_log(3, 1, "Cannot lock %s: %s", target.c_str(), strerror(errno));
        return TARGET_FAILED;
    }
    for (int i = 0; i < 20; i++) {
        target = unique_candidate(directory, stem);
        if (lock_file(target.c_str()) == 0)
            return TARGET_LOCKED;
        if (errno != EEXIST) {
            write_log(3, 1, "Cannot lock %s: %s", target.c_str(), strerror(errno));
            return TARGET_FAILED;
        }
    }
    return TARGET_NONE_FREE;
}

enum { PLACED = 1, NAME_TAKEN = 0, PLACE_FAILED = -1, PLACE_RETRY = -2, PLACE_STRANDED = -3 };

// A move across file systems copies into MOVE_PREFIX and the target's name
// (it fits: the target's lock name does), and the target's lock holds the
// source as "<inode> <uid> <path>" after its first line.
static const char MOVE_PREFIX[] = ".qmv.";

struct transfer_source {
    const char *path;
    const char *name;
    int remove;
    unique_fd fd;   // opened once, for a copy or a move across file systems
};

// Puts the file at target, whose lock the caller holds. The name line (when
// one is given) is added before the lock goes, so no reader sees the file
// without it. The file is copied in bounded pieces: its size costs no memory.
static int place_file(transfer_source &src, const std::string &target, const std::string &name_line)
{
    const int add_name_line = !name_line.empty();
    // One rename that never replaces a file: the message is in exactly one place
    // at every instant. Across file systems it is copied below.
    if (src.remove) {
        if (sys_rename_noreplace(src.path, target.c_str()) < 0) {
            if (errno == EEXIST)
                return NAME_TAKEN;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS) {
                write_log(3, 1, "Cannot move %s to %s: %s", src.path, target.c_str(), sys_error());
                return PLACE_FAILED;
            }
        } else {
            sync_dir_of(target.c_str());
            sync_dir_of(src.path);
            if (add_name_line) {
                struct stat sb;
                unique_fd in(sys_open_checked(target.c_str(), O_RDONLY, 0, false, &sb));
                if (in) {
                    replace_options options;
                    options.current = &sb;
                    (void)replace_file_streamed(
                        target.c_str(),
                        [&](int out) {
                            return copy_message_with_header(in.get(), out, nullptr, name_line,
                                                            S_ISREG(sb.st_mode) ? sb.st_size : -1);
                        },
                        options);
                }
                // A failed rewrite only loses the extra line; the message is in place.
            }
            return PLACED;
        }
    }
    // A copy, or a move across file systems: write the new file whole before the
    // source goes, and never keep both.
    if (!src.fd) {
        src.fd.reset(sys_open_checked(src.path, O_RDONLY));
        if (!src.fd) {
            write_log(3, 1, "Cannot read %s: %s", src.path, sys_error());
            return PLACE_FAILED;
        }
    }
    struct stat sb;   // a move's source, as its record below has it
    std::function<int(int)> fill = [&](int out) {
        // A move keeps the owner, as a rename would: readers decide by it what the file may include.
        if (src.remove && (sb.st_uid != geteuid() || sb.st_gid != getegid()))
            (void)!sys_fchown(out, sb.st_uid, sb.st_gid);
        return add_name_line ? copy_message_with_header(src.fd.get(), out, nullptr, name_line)
                             : copy_range(src.fd.get(), 0, -1, out);
    };
    if (!src.remove) {
        if (create_with_mode(target.c_str(), fill, 0644) == 0)
            return PLACED;
        return errno == EEXIST ? NAME_TAKEN : PLACE_RETRY;
    }
    // The copy gets its name only once the source is gone: a crash leaves the
    // message in one visible place, and the start-up finishes or undoes the move.
    if (sys_lstat(target.c_str(), &sb) == 0)
        return NAME_TAKEN;
    if (sys_fstat(src.fd.get(), &sb, src.path) != 0)
        return PLACE_FAILED;
    char record[4200];
    int n = snprintf(record, sizeof record, "%llu %u %s\n", (unsigned long long)sb.st_ino,
                     (unsigned)sb.st_uid, src.path);
    std::string lock_path = lock_name(target.c_str());
    unique_fd lock(sys_open_checked(lock_path.c_str(), O_WRONLY | O_APPEND, 0, true));
    if (!lock || sys_write_full(lock.get(), record, (size_t)n) < 0 || sys_fsync(lock.get()) < 0) {
        write_log(3, 1, "Cannot write %s: %s", lock_path.c_str(), sys_error());
        return PLACE_RETRY;
    }
    std::string hidden = write_temporary(dir_of(target.c_str()), fill, temporary_form(),
                                         (MOVE_PREFIX + std::string(base_of(target.c_str()))).c_str());
    if (hidden.empty())
        return PLACE_RETRY;
    sync_dir_of(hidden.c_str());
    if (sys_unlink(src.path) < 0) {
        write_log(2, 1, "Cannot delete %s after copying it to %s: %s", src.path, target.c_str(), sys_error());
        sys_unlink_quietly(hidden.c_str());
        return PLACE_FAILED;
    }
    sync_dir_of(src.path);
    if (sys_rename_noreplace(hidden.c_str(), target.c_str()) < 0) {
        write_log(2, 1, "Cannot move %s to %s: %s", hidden.c_str(), target.c_str(), sys_error());
        return PLACE_STRANDED;   // the next start finishes it
    }
    sync_dir_of(target.c_str());
    return PLACED;
}

void finish_interrupted_move(const char *lock)
{
    std::string record;
    unsigned long long inode;
    unsigned uid;
    int at = -1;
    char *line;
    // The record's second line; without one no move was under way.
    if (sys_read_file(lock, record, 8192, true) < 0 || !(line = strchr(&record[0], '\n')) ||
        sscanf(line + 1, "%llu %u %n", &inode, &uid, &at) < 2 || at < 0)
        return;
    char *source = line + 1 + at, target[NEW_PATH_SIZE], hidden[NEW_PATH_SIZE + 8];
    source[strcspn(source, "\n")] = 0;
    snprintf(target, sizeof target, "%.*s", (int)strlen(lock) - 5, lock);
    const char *name = base_of(target);
    snprintf(hidden, sizeof hidden, "%.*s%s%s", (int)(name - target), target, MOVE_PREFIX, name);
    // Only a copy this engine made: its own, or already given the source's owner.
    struct stat sb;
    unique_fd copy(sys_open_checked(hidden, O_RDONLY, 0, false, &sb));
    if (!copy || (sb.st_uid != geteuid() && sb.st_uid != uid))
        return;
    if (sys_lstat(source, &sb) == 0 && sb.st_ino == inode) {
        sys_unlink_quietly(hidden);
        write_log(5, 0, "Removed %s: %s is still there", hidden, source);
    } else if (sys_rename_noreplace(hidden, target) < 0) {
        write_log(3, 1, "Cannot finish moving %s to %s: %s", source, target, sys_error());
    } else {
        sync_dir_of(target);
        write_log(5, 0, "Finished moving %s to %s", source, target);
    }
}

static int transfer_file(const char *path, const char *directory, const move_options &options, char *new_path,
                         size_t new_path_size, move_result *result, int remove_source)
{
    move_result ignored;
    move_result &met = result ? *result : ignored;
    met = move_result();
    new_path[0] = 0;
    const int keep_name = options.keep_name;
    transfer_source src;
    src.path = path;
    src.name = base_of(path);
    src.remove = remove_source;

    // The kept name is held by another lock or taken by another file: the file
    // goes in as "<name>.<6 characters>" instead; it never replaces one, never waits.
    // So does a name without room for its lock file.
    int elsewhere = strlen(src.name) > NAME_MAX - 5;
    const char *why = elsewhere ? "is named too long" : "";
    int tries = 0;
    for (;;) {
        int keep = keep_name && !elsewhere;
        std::string target;
        int locked =
            lock_target(directory, keep ? src.name : nullptr, keep_name ? src.name : options.prefix, target);
        if (locked == TARGET_HELD) {
            // Another process moves a file of this name now, or its lock was left behind.
            int exists = sys_access(target.c_str(), F_OK) == 0;
            if (options.leave_if_locked) {
                if (exists)
                    describe_existing(2, target);
                else
                    write_log(3, 1, "Cannot lock %s: %s", target.c_str(), strerror(EEXIST));
                met.lock_not_taken = 1;
                return -1;
            }
            if (exists)
                describe_existing(4, target);
            why = "is locked";
            elsewhere = 1;
            continue;
        }
        if (locked == TARGET_FAILED) {
            met.lock_not_taken = 1;
            return -1;
        }
        if (locked == TARGET_LOCKED) {
            int r = place_file(src, target,
                               options.name_line && (!keep_name || elsewhere) ? options.name_line(src.name) : "");
            if (r == PLACED) {
                if (elsewhere)
                    write_log(4, 1, "File %s %s in %s, stored as %s", src.name,
                              why[0] ? why : "already exists", directory, target.c_str());
                copy_text(new_path, new_path_size, target.c_str());
                if (unlock_file(target.c_str()) < 0) {
                    write_log(2, 1, "Cannot remove lock file %s.LOCK: %s", target.c_str(), strerror(errno));
                    met.lock_stayed = 1;
                }
                return 0;
            }
            if (r == PLACE_STRANDED)
                return -1;   // its lock keeps the record for the start-up
            (void)unlock_file(target.c_str());
            if (r == PLACE_FAILED)
                return -1;
            if (r == NAME_TAKEN && keep) {
                why = "already exists";
                elsewhere = 1;
                continue;
            }
        }
        // No free unique name, or the file could not be written: pause and try again.
        if (++tries >= 3 || sleep_seconds(tries == 1 ? 1 : 5))
            break;
    }
    write_log(3, 1, "Cannot create a file for %s in %s", path, directory);
    return -1;
}

int move_file_locked(const char *path, const char *directory, const move_options &options, char *new_path,
                     size_t new_path_size, move_result *result)
{
    return transfer_file(path, directory, options, new_path, new_path_size, result, 1);
}

int copy_file_locked(const char *path, const char *directory, const move_options &options, char *new_path,
                     size_t new_path_size, move_result *result)
{
    return transfer_file(path, directory, options, new_path, new_path_size, result, 0);
}
