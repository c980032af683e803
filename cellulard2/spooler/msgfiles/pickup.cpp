// Spool file pick-up.
#include "spooler/msgfiles/pickup.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "spooler/msgfiles/language.h"
#include "spooler/engine/termination.h"

namespace {

struct candidate {
    char name[256];
    time_t mtime;
    bool take_over;  // another owner's file: copied to our own once it has settled
};

// Files reported for lack of access, so that they are not reported every pass.
std::string reported_files;

// The Priority: answer of each waiting file, so that a rescan reads only files
// that changed. A version is the inode with its size and change times.
struct priority_entry {
    ino_t inode;
    off_t size;
    struct timespec mtime, ctime;
    bool priority;
    bool seen;
};
std::map<std::string, priority_entry> priority_cache;

bool cached_priority(const char *path, const struct stat &st)
{
    priority_entry &e = priority_cache[path];
    if (!(e.inode == st.st_ino && e.size == st.st_size && e.mtime.tv_sec == st.st_mtim.tv_sec &&
          e.mtime.tv_nsec == st.st_mtim.tv_nsec && e.ctime.tv_sec == st.st_ctim.tv_sec &&
          e.ctime.tv_nsec == st.st_ctim.tv_nsec)) {
        e.inode = st.st_ino;
        e.size = st.st_size;
        e.mtime = st.st_mtim;
        e.ctime = st.st_ctim;
        e.priority = is_priority_file(path) != 0;
    }
    e.seen = true;
    return e.priority;
}

// Forgets the files of directory that its last full scan did not see.
void prune_priority_cache(const char *directory)
{
    std::string prefix = std::string(directory) + "/";
    for (auto i = priority_cache.begin(); i != priority_cache.end();) {
        if (i->first.compare(0, prefix.size(), prefix) != 0) {
            ++i;
        } else if (i->second.seen) {
            i->second.seen = false;
            ++i;
        } else {
            i = priority_cache.erase(i);
        }
    }
}

bool candidate_before(const candidate &a, const candidate &b)
{
    if (a.mtime != b.mtime)
        return a.mtime < b.mtime;
    return strcmp(a.name, b.name) < 0;
}

// Keeps the four oldest in order; returns the position taken, or -1.
int insert_candidate(candidate *list, int *count, const candidate &c)
{
    int pos = 0;
    while (pos < *count && !candidate_before(c, list[pos]))
        pos++;
    if (pos >= 4)
        return -1;
    int last = *count < 4 ? *count : 3;
    for (int i = last; i > pos; i--)
        list[i] = list[i - 1];
    list[pos] = c;
    if (*count < 4)
        (*count)++;
    return pos;
}

bool build_path(char *out, size_t size, const char *directory, const char *name)
{
    int n = snprintf(out, size, "%s/%s", directory, name);
    return n >= 0 && (size_t)n < size;
}

bool regular_file_exists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Pauses for a number of microseconds; true when the process must stop.
bool pause_usec(int64_t usec)
{
    return sleep_until_usec(time_usec() + usec) != 0 || terminate;
}

std::string reported_line(const char *path)
{
    std::string line = "*";
    line += path;
    line += "*\n";
    return line;
}

void drop_reported(const char *path)
{
    std::string line = reported_line(path);
    size_t at = reported_files.find(line);
    if (at != std::string::npos)
        reported_files.erase(at, line.size());
}

void drop_vanished_reported()
{
    std::string kept;
    size_t start = 0;
    while (start < reported_files.size()) {
        size_t end = reported_files.find('\n', start);
        if (end == std::string::npos)
            break;
        std::string line = reported_files.substr(start, end - start + 1);
        std::string path = line.substr(1, line.size() > 3 ? line.size() - 3 : 0);
        struct stat st;
        if (lstat(path.c_str(), &st) == 0)
            kept += line;
        start = end + 1;
    }
    reported_files.swap(kept);
}

void report_unusable(const char *path, const char *reason)
{
    log_alarm(3, "Cannot handle %s: %s", path, reason);
}

// Same file, same size, same modification time: nobody wrote it in between.
bool same_version(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Whether take_over_file can work at all: the file readable, the directory
// writable, and no sticky bit that keeps us from renaming over it.
bool can_take_over(const char *directory, const struct stat &dir_st, const char *path, const struct stat &st)
{
    if (faccessat(AT_FDCWD, path, R_OK, AT_EACCESS) != 0 ||
        faccessat(AT_FDCWD, directory, W_OK | X_OK, AT_EACCESS) != 0)
        return false;
    uid_t uid = geteuid();
    return uid == 0 || !(dir_st.st_mode & S_ISVTX) || st.st_uid == uid || dir_st.st_uid == uid;
}

// A file the process may not write is replaced by its own copy under the same
// name; the copy is made under a hidden name so no scanner takes it half done.
// Only a settled file is copied, and only while it is still that version: a
// writer's later bytes would go to the replaced inode and be lost.
struct takeover_source {
    int fd;
    const struct stat *settled;
};

// Last look before the rename: the name and the open file still the copied version.
int takeover_still_current(const char *path, void *context)
{
    const takeover_source &source = *static_cast<const takeover_source *>(context);
    struct stat now, open_now;
    return lstat(path, &now) == 0 && same_version(now, *source.settled) &&
           fstat(source.fd, &open_now) == 0 && same_version(open_now, *source.settled);
}

bool take_over_file(const char *directory, const char *path, const struct stat &settled)
{
    unique_fd in(sys_open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    if (!in || fstat(in.get(), &st) != 0 || !same_version(st, settled))
        return false;
    // One byte more than expected tells a file that grew meanwhile.
    std::string data((size_t)st.st_size + 1, 0);
    ssize_t got = sys_read_full(in.get(), &data[0], data.size());
    if (got != (ssize_t)st.st_size)
        return false;
    data.resize((size_t)got);

    takeover_source source = {in.get(), &settled};
    replace_options options;
    options.keep_owner = 0;
    options.add_mode = S_IRUSR | S_IWUSR;
    options.still_current = takeover_still_current;
    options.context = &source;
    return replace_file_atomically(path, data.data(), data.size(), options) == 1;
}

int effective_max_continuous_sending()
{
    if (in_modem_handler() && current_device().max_continuous_sending >= 0)
        return current_device().max_continuous_sending;
    return global_settings.max_continuous_sending;
}

} // namespace

int spool_name_is_lock(const char *name)
{
    size_t length = strlen(name);
    if (length >= 5 && strcmp(name + length - 5, ".LOCK") == 0)
        return 1;
    return strncmp(name, "LOCKED", 6) == 0;
}

int spool_name_is_hidden(const char *name)
{
    return name[0] == '.' || spool_name_is_lock(name);
}

int file_is_writable(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0 || S_ISDIR(st.st_mode))
        return 0;
    return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
}

int has_rw_permission(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return 0;
    uid_t uid = geteuid();
    if (uid == 0)
        return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
    if (st.st_uid == uid)
        return (st.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR);
    bool member = st.st_gid == getegid();
    if (!member) {
        gid_t groups[256];
        int n = getgroups(256, groups);
        for (int i = 0; i < n && !member; i++)
            member = groups[i] == st.st_gid;
    }
    if (member)
        return (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    return (st.st_mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH);
}

int is_priority_file(const char *path)
{
    FILE *file = sys_open_stream(path, "r");
    if (!file)
        return 0;
    int priority = 0;
    char line[1024];
    while (!priority && fgets(line, sizeof(line), file)) {
        if (line_is_blank(line))
            break;
        size_t length = 0;
        if (!match_header(line, HDR_PRIORITY, &length))
            continue;
        char value[1024];
        copy_text(value, sizeof(value), line + length);
        trim_spaces(value);
        if (strcasecmp(value, "HIGH") == 0 || yes_no(value))
            priority = 1;
    }
    fclose(file);
    return priority;
}

const char *pickup_reported_files()
{
    return reported_files.c_str();
}

void pickup_forget_reported_files()
{
    reported_files.clear();
}

int pick_spool_file(int trust, const char *directory, char *path_out, int lock)
{
    path_out[0] = 0;
    int64_t start = time_usec();
    int lost = 0;
    int files_seen = 0;
    int locks_seen = 0;
    int max_sending = effective_max_continuous_sending();
    bool use_priority = !global_settings.ignore_outgoing_priority && !global_settings.spool_directory_order;

    for (;;) {
        if (terminate)
            return 0;
        unique_dir dir(sys_opendir(directory));
        if (!dir) {
            log_alarm(2, "Stopping. Cannot open dir %s %s", directory, strerror(errno));
            abnormal_termination(1);
        }

        candidate list[4];
        int count = 0;
        bool priority_mode = false;
        files_seen = 0;
        locks_seen = 0;
        char path[PICKUP_PATH_SIZE];
        struct stat dir_st;
        bool have_dir_st = fstat(dirfd(dir.get()), &dir_st) == 0;
        bool scanned_all = true;

        while (struct dirent *entry = readdir(dir.get())) {
            const char *name = entry->d_name;
            struct stat st;
            if (fstatat(dirfd(dir.get()), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            // Only regular files: a FIFO would block the reader, a link could point anywhere.
            if (!S_ISREG(st.st_mode))
                continue;
            if (spool_name_is_lock(name)) {
                locks_seen++;
                continue;
            }
            if (st.st_size < 8 || name[0] == '.')
                continue;
            if (!build_path(path, sizeof(path), directory, name))
                continue;
            files_seen++;
            if (is_locked(path))
                continue;
            if (global_settings.os_cygwin && !has_rw_permission(path))
                chmod(path, 0766);
            // Taken over later, once chosen and settled: it may still be being written.
            bool take_over = !trust && !global_settings.os_cygwin && have_dir_st && !file_is_writable(path) &&
                             can_take_over(directory, dir_st, path, st);
            if (!trust && !take_over && !file_is_writable(path)) {
                bool bits = has_rw_permission(path);
                if (!bits) {
                    if (pause_usec(250000)) {
                        scanned_all = false;
                        break;
                    }
                    bits = has_rw_permission(path);
                }
                if (!bits) {
                    std::string line = reported_line(path);
                    if (reported_files.find(line) == std::string::npos) {
                        reported_files += line;
                        report_unusable(path, "Access denied. Check the file and directory permissions.");
                    }
                } else {
                    report_unusable(path, "Dont know why. Check the file and directory permissions.");
                }
                continue;
            }
            drop_reported(path);

            if (use_priority) {
                bool priority = cached_priority(path, st);
                if (priority_mode && !priority)
                    continue;
                if (priority && !priority_mode) {
                    priority_mode = true;
                    count = 0;
                }
            }
            candidate c;
            copy_text(c.name, sizeof(c.name), name);
            c.mtime = st.st_mtime;
            c.take_over = take_over;
            insert_candidate(list, &count, c);
            if (global_settings.spool_directory_order) {
                scanned_all = false;
                break;
            }
        }
        drop_vanished_reported();
        if (scanned_all)
            prune_priority_cache(directory);
        if (terminate)
            return 0;

        int chosen = count > 0 ? 0 : -1;
        bool lock_error = false;
        if (lock && count > 0) {
            chosen = -1;
            for (int i = 0; i < count && chosen < 0; i++) {
                if (!build_path(path, sizeof(path), directory, list[i].name))
                    continue;
                if (lock_file(path)) {
                    if (regular_file_exists(path))
                        chosen = i;
                    else
                        unlock_file(path);
                } else if (!is_locked(path) && regular_file_exists(path)) {
                    // Not lost to another process: the lock cannot be made at all.
                    log_alarm(3, "Cannot create the lock file of %s. Check the directory permissions.", path);
                    lock_error = true;
                    break;
                }
            }
            if (chosen < 0 && !lock_error) {
                lost++;
                int elapsed = (int)((time_usec() - start) / 1000000);
                if (max_sending == 0 || elapsed < max_sending) {
                    dir.reset();
                    // Another process won every candidate: let it work before looking again.
                    if (pause_usec(100000))
                        return 0;
                    continue;
                }
                if (max_sending > 0)
                    write_log(7, 0, "Tried to get a file for %i seconds, will do other tasks and then continue.",
                              elapsed);
            }
        }
        dir.reset();
        if (chosen < 0)
            return 0;

        if (!build_path(path, sizeof(path), directory, list[chosen].name))
            return 0;
        if (!trust) {
            struct stat before, after;
            bool settled = lstat(path, &before) == 0 && S_ISREG(before.st_mode);
            if (settled && pause_usec(500000))
                settled = false;
            if (settled)
                settled = lstat(path, &after) == 0 && same_version(after, before);
            if (settled && list[chosen].take_over)
                settled = take_over_file(directory, path, after);
            if (!settled) {
                if (lock)
                    unlock_file(path);
                return 0;
            }
        }
        copy_text(path_out, PICKUP_PATH_SIZE, path);
        int tenths = (int)((time_usec() - start) / 100000);
        if (tenths >= 11)
            write_log(tenths < 50 ? 7 : 5, 0,
                      "Took %.1f seconds to get a file %s, lost %i times, %i SMS files and %i LOCK files seen.",
                      tenths / 10.0, path_out, lost, files_seen, locks_seen);
        return 1;
    }
}

int first_usable_file(char *path)
{
    size_t length = strlen(path);
    if (length == 0)
        return 0;
    if (path[length - 1] != '/') {
        struct stat st;
        return stat(path, &st) == 0 && !S_ISDIR(st.st_mode) && file_is_writable(path);
    }
    if (strchr(path, '.'))
        return 0;
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    unique_dir dir(sys_opendir(path));
    if (!dir)
        return 0;
    int found = 0;
    char candidate_path[PICKUP_PATH_SIZE];
    while (struct dirent *entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        int n = snprintf(candidate_path, sizeof(candidate_path), "%s%s", path, entry->d_name);
        if (n < 0 || (size_t)n >= sizeof(candidate_path))
            continue;
        if (file_is_writable(candidate_path)) {
            copy_text(path, PICKUP_PATH_SIZE, candidate_path);
            found = 1;
            break;
        }
    }
    return found;
}
