// Spool file pick-up.
#include "spooler/msgfiles/pickup.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <iterator>
#include <map>
#include <set>
#include <sys/inotify.h>
#include <unordered_map>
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
#include "spooler/msgfiles/outgoing_check.h"

namespace {

// Files reported for lack of access, so that they are not reported every pass.
std::string reported_files;
// Paths of entries that are not regular files, logged once; true: seen in the running scan.
std::map<std::string, bool> odd_reported;

bool build_path(char *out, size_t size, const char *directory, const char *name)
{
    int n = snprintf(out, size, "%s/%s", directory, name);
    return n >= 0 && (size_t)n < size;
}

bool regular_file_exists(const char *path)
{
    struct stat st;
    return sys_lstat(path, &st) == 0 && S_ISREG(st.st_mode);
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
        if (sys_lstat(path.c_str(), &st) == 0)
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
    return sys_lstat(path, &now) == 0 && same_version(now, *source.settled) && sys_fstat(source.fd, &open_now, path) == 0 &&
           same_version(open_now, *source.settled);
}

bool take_over_file(const char *directory, const char *path, const struct stat &settled)
{
    struct stat st;
    unique_fd in(sys_open_checked(path, O_RDONLY, 0, false, &st));
    if (!in || !same_version(st, settled))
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
    return replace_file_atomically(path, data.data(), data.size(), options) == 0;
}

int effective_max_continuous_sending()
{
    if (in_modem_handler() && current_device().max_continuous_sending >= 0)
        return current_device().max_continuous_sending;
    return global_settings.max_continuous_sending;
}

}   // namespace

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
    if (sys_stat(path, &st) != 0 || S_ISDIR(st.st_mode))
        return 0;
    return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
}

int has_rw_permission(const char *path)
{
    struct stat st;
    if (sys_stat(path, &st) != 0)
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
    FILE *file = sys_open_stream_checked(path);
    if (!file)
        return 0;
    // A buffer of our own: stdio would fstat the file to size one, once for every file examined.
    char buffer[4096];
    setvbuf(file, buffer, _IOFBF, sizeof buffer);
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
    odd_reported.clear();
}

namespace {

// A usable file's place in the pick-up order: priority files first, then the
// oldest, then by name in byte order.
struct spool_key {
    bool plain;   // not a priority file
    time_t mtime;
    std::string name;
    bool operator<(const spool_key &o) const
    {
        if (plain != o.plain)
            return !plain;
        if (mtime != o.mtime)
            return mtime < o.mtime;
        return name < o.name;
    }
};

// The version a file had when it was examined: a claim re-checks it.
struct spool_entry {
    spool_key key;
    ino_t inode;
    off_t size;
    struct timespec mtim;
    bool take_over;   // another owner's file: copied to our own once it has settled
};

// The usable files of one directory in pick-up order, from one scan kept up to
// date by the directory's change events, so a pick costs the same however many
// files wait. Without events (no inotify, lost events) it is rebuilt every call.
struct spool_index {
    std::string directory;
    int watch = -1;
    bool valid = false;
    int trust = -1;
    bool use_priority = false;
    std::set<spool_key> order;
    std::unordered_map<std::string, spool_entry> entries;
    std::set<std::string> changed;   // names that change events reported
    int files_seen = 0, locks_seen = 0;
};

std::map<std::string, spool_index> indexes;
int change_fd = -1;
pid_t indexes_owner = 0;

const uint32_t watched_changes = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE |
                                 IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Indexes and the event descriptor belong to one process: a forked child starts afresh.
void indexes_own()
{
    pid_t self = own_pid();
    if (indexes_owner == self)
        return;
    if (change_fd >= 0)
        (void)sys_close(change_fd);   // a fresh watch replaces it
    indexes.clear();
    indexes_owner = self;
    change_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (change_fd < 0)
        write_log(6, 0, "Cannot watch the spool directories (inotify_init1: %s); every pick-up scans them.",
                  strerror(errno));
}

void index_forget(spool_index &ix, const std::string &name)
{
    auto i = ix.entries.find(name);
    if (i == ix.entries.end())
        return;
    ix.order.erase(i->second.key);
    ix.entries.erase(i);
}

const char *odd_kind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "a device";
}

// Step by step the visibility and usability tests of one directory entry; a
// usable file goes into the index. counting: a full scan, which counts what it
// sees. False when a wait was cut short by terminate.
bool index_examine(spool_index &ix, const char *name, bool counting)
{
    index_forget(ix, name);
    if (spool_name_is_lock(name)) {
        ix.locks_seen += counting;
        return true;
    }
    if (name[0] == '.')
        return true;
    char path[PICKUP_PATH_SIZE];
    if (!build_path(path, sizeof(path), ix.directory.c_str(), name)) {
        write_log(3, 1, "Cannot handle %s/%s: the path is too long", ix.directory.c_str(), name);
        return true;
    }
    struct stat st;
    if (sys_lstat(path, &st) != 0) {
        if (errno != ENOENT)
            write_log(3, 1, "Cannot examine %s: lstat: %s", path, strerror(errno));
        odd_reported.erase(path);
        return true;
    }
    // Only regular files: a FIFO would block the reader, a link could point anywhere.
    // A name without room for ".LOCK" can never be locked nor moved under its name.
    bool odd = !S_ISREG(st.st_mode);
    bool unlockable = !odd && st.st_size >= 8 && strlen(name) > NAME_MAX - 5;
    if (odd || unlockable) {
        auto seen = odd_reported.emplace(path, true);
        seen.first->second = true;
        if (seen.second && odd)
            write_log(3, 1, "Skipping %s: it is %s, not a regular file", path, odd_kind(st.st_mode));
        else if (seen.second)
            log_alarm(3, "Cannot handle %s: its name is too long for a lock file", path);
        // Refused once into failed, under a name that fits there; else passed over.
        if (unlockable && global_settings.failed[0])
            refuse_outgoing_file(path, "Name too long");
        return true;
    }
    odd_reported.erase(path);
    if (st.st_size < 8)
        return true;
    ix.files_seen += counting;
    int trust = ix.trust;
    if (global_settings.os_cygwin && !has_rw_permission(path))
        (void)sys_chmod(path, 0766);   // best effort: the checks below decide
    bool writable = trust || file_is_writable(path);
    struct stat dir_st;
    // Taken over later, once chosen and settled: it may still be being written.
    // A file with a second link is not taken over: the copy would leave that link behind.
    bool take_over = !writable && !global_settings.os_cygwin && st.st_nlink == 1 &&
                     sys_stat(ix.directory.c_str(), &dir_st) == 0 &&
                     can_take_over(ix.directory.c_str(), dir_st, path, st);
    if (!writable && !take_over) {
        bool bits = has_rw_permission(path);
        if (!bits) {
            if (pause_usec(250000))
                return false;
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
        return true;
    }
    drop_reported(path);
    bool priority = ix.use_priority && is_priority_file(path);
    spool_entry e{{!priority, st.st_mtime, name}, st.st_ino, st.st_size, st.st_mtim, take_over};
    ix.order.insert(e.key);
    ix.entries.emplace(name, std::move(e));
    return true;
}

// Reads the whole directory into the index (with first_only up to the first
// unlocked usable file in directory order). False when it could not be read to
// its end (logged with the reason) or terminate was set.
bool index_scan(spool_index &ix, bool first_only)
{
    const char *directory = ix.directory.c_str();
    unique_dir dir(sys_opendir(directory));
    if (!dir) {
        log_alarm(2, "Stopping. Cannot open dir %s %s", directory, strerror(errno));
        abnormal_termination(1);
        return false;
    }
    ix.order.clear();
    ix.entries.clear();
    ix.changed.clear();
    ix.files_seen = ix.locks_seen = 0;
    std::string prefix = ix.directory + "/";
    for (auto &odd : odd_reported)
        if (odd.first.compare(0, prefix.size(), prefix) == 0)
            odd.second = false;
    bool complete = true;
    for (;;) {
        struct dirent *entry = sys_readdir(dir.get());
        if (!entry) {
            // An error is not an empty directory: with a 32-bit off_t a large file system gives EOVERFLOW.
            if (errno != 0) {
                write_log(3, 1, "Cannot read dir %s: readdir: %s", directory, strerror(errno));
                complete = false;
            }
            break;
        }
        if (!index_examine(ix, entry->d_name, true)) {
            complete = false;
            break;
        }
        if (!first_only || ix.order.empty())
            continue;
        char path[PICKUP_PATH_SIZE];
        if (build_path(path, sizeof(path), directory, entry->d_name) && is_locked(path))
            index_forget(ix, entry->d_name);
        else
            break;
    }
    dir.reset();
    if (complete && !first_only)
        for (auto i = odd_reported.begin(); i != odd_reported.end();)
            i = i->second || i->first.compare(0, prefix.size(), prefix) != 0 ? std::next(i)
                                                                             : odd_reported.erase(i);
    ix.valid = complete && !first_only && ix.watch >= 0;
    return complete;
}

void indexes_invalidate()
{
    for (auto &i : indexes)
        i.second.valid = false;
}

// Takes in the change events waiting for every directory and looks again at each name they report.
void indexes_apply_changes()
{
    if (change_fd < 0)
        return;
    alignas(struct inotify_event) char buffer[16384];
    for (;;) {
        // Direct: non-blocking, EAGAIN is the end of the changes.
        ssize_t n = read(change_fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN) {
                write_log(3, 1, "Cannot read the spool directory changes: read: %s", strerror(errno));
                indexes_invalidate();
            }
            break;
        }
        for (char *p = buffer; p < buffer + n;) {
            const struct inotify_event *event = reinterpret_cast<const struct inotify_event *>(p);
            p += sizeof(struct inotify_event) + event->len;
            if (event->mask & IN_Q_OVERFLOW) {
                indexes_invalidate();
                continue;
            }
            for (auto &i : indexes) {
                spool_index &ix = i.second;
                if (ix.watch != event->wd)
                    continue;
                if (event->mask & IN_IGNORED)
                    ix.watch = -1;
                // An event of the directory itself (moved, removed, its mode changed): scan it again.
                if (event->len == 0 || !event->name[0])
                    ix.valid = false;
                else if (ix.valid)
                    ix.changed.insert(event->name);
            }
        }
        // Room left for the longest event: the queue was empty at that read, and
        // what comes later waits for the next call (one read fewer per pick).
        if ((size_t)n + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof(buffer))
            break;
    }
    for (auto &i : indexes) {
        spool_index &ix = i.second;
        if (!ix.valid)
            continue;
        std::set<std::string> changed;
        changed.swap(ix.changed);
        for (const std::string &name : changed)
            if (!index_examine(ix, name.c_str(), false)) {
                ix.valid = false;
                break;
            }
    }
}

spool_index &index_for(const char *directory, int trust, bool use_priority)
{
    indexes_own();
    spool_index &ix = indexes[directory];
    if (ix.directory.empty())
        ix.directory = directory;
    if (ix.trust != trust || ix.use_priority != use_priority) {
        ix.trust = trust;
        ix.use_priority = use_priority;
        ix.valid = false;
    }
    // Watched before it is scanned, so that no change falls between the two.
    if (ix.watch < 0 && change_fd >= 0) {
        ix.watch = inotify_add_watch(change_fd, directory, watched_changes);
        ix.valid = false;
        if (ix.watch < 0)
            write_log(6, 0, "Cannot watch %s (inotify_add_watch: %s); every pick-up scans it.", directory,
                      strerror(errno));
    }
    return ix;
}

enum claim_result { CLAIM_NONE, CLAIM_TAKEN, CLAIM_LOST, CLAIM_ERROR };

bool same_as_examined(const struct stat &st, const spool_entry &e)
{
    return S_ISREG(st.st_mode) && st.st_ino == e.inode && st.st_size == e.size &&
           st.st_mtim.tv_sec == e.mtim.tv_sec && st.st_mtim.tv_nsec == e.mtim.tv_nsec;
}

// Claim: the first file in order that is still the version examined and not
// locked, locked for the caller when lock is set. A file whose lock another
// process holds is passed over for this call; CLAIM_LOST when every lock
// attempt lost a race.
claim_result index_claim(spool_index &ix, int lock, char *path, bool *take_over)
{
    bool raced = false;
    int looks = 0;
    for (auto it = ix.order.begin(); it != ix.order.end();) {
        const std::string name = it->name;
        const spool_entry &e = ix.entries.at(name);
        if (!build_path(path, PICKUP_PATH_SIZE, ix.directory.c_str(), name.c_str())) {
            ++it;
            continue;
        }
        struct stat st;
        if (lock) {
            // Its exclusive create tells a lock that is there; the version is looked at
            // once the file is ours, so one look covers both a change and a loss.
            if (lock_file(path) < 0) {
                int err = errno;
                bool held = is_locked(path);
                if (held && err == EEXIST) {
                    // Another process holds the file: passed over for this call.
                    ++it;
                    continue;
                }
                if (!held && regular_file_exists(path)) {
                    // Not lost to another process: the lock cannot be made at all.
                    log_alarm(3, "Cannot create the lock file of %s. Check the directory permissions.", path);
                    return CLAIM_ERROR;
                }
                raced = true;
                ++it;
                continue;
            }
        }
        bool current = sys_lstat(path, &st) == 0 && same_as_examined(st, e);
        if (lock && !current)
            (void)unlock_file(path);
        if (!current && ++looks <= 1000) {
            // Changed since it was examined: look again, its place may have moved.
            bool examined = index_examine(ix, name.c_str(), false);
            ix.valid = ix.valid && examined;
            it = ix.order.begin();
            continue;
        }
        if (!current || (!lock && is_locked(path))) {
            ++it;
            continue;
        }
        *take_over = e.take_over;
        return CLAIM_TAKEN;
    }
    path[0] = 0;
    return raced ? CLAIM_LOST : CLAIM_NONE;
}

// Settle: without trust, nobody may still be writing the file; an unwritable
// one of another owner is replaced by our own copy now.
bool settle_claimed(const char *directory, const char *path, bool take_over)
{
    struct stat before, after;
    bool settled = sys_lstat(path, &before) == 0 && S_ISREG(before.st_mode);
    if (settled && pause_usec(500000))
        settled = false;
    if (settled)
        settled = sys_lstat(path, &after) == 0 && same_version(after, before);
    if (settled && take_over)
        settled = take_over_file(directory, path, after);
    return settled;
}

}   // namespace

void pickup_forget_indexes()
{
    indexes.clear();
    if (change_fd >= 0)
        (void)sys_close(change_fd);   // the watch is given up
    change_fd = -1;
    indexes_owner = 0;
}

int pick_spool_file(int trust, const char *directory, char *path_out, int lock)
{
    path_out[0] = 0;
    int64_t start = time_usec();
    int lost = 0;
    int max_sending = effective_max_continuous_sending();
    bool first_only = global_settings.spool_directory_order != 0;
    bool use_priority = !global_settings.ignore_outgoing_priority && !first_only;

    for (;;) {
        if (terminate)
            return 0;
        spool_index &ix = index_for(directory, trust, use_priority);
        indexes_apply_changes();
        // Rescanned when events were lost or the candidates ran out, as a safety net.
        bool scanned = !ix.valid || ix.order.empty();
        if (scanned && !index_scan(ix, first_only))
            return 0;
        if (!scanned) {
            // Step 3's test, without reading the directory: it must still be there.
            struct stat st;
            if (sys_stat(directory, &st) != 0 || !S_ISDIR(st.st_mode)) {
                ix.valid = false;
                continue;
            }
        }
        drop_vanished_reported();
        if (terminate)
            return 0;

        char path[PICKUP_PATH_SIZE];
        bool take_over = false;
        claim_result claimed = index_claim(ix, lock, path, &take_over);
        if (first_only)
            ix.valid = false;
        if (claimed == CLAIM_LOST) {
            lost++;
            int elapsed = (int)((time_usec() - start) / 1000000);
            if (max_sending == 0 || elapsed < max_sending) {
                // Another process won every candidate: let it work before looking again.
                if (pause_usec(100000))
                    return 0;
                continue;
            }
            if (max_sending > 0)
                write_log(7, 0, "Tried to get a file for %i seconds, will do other tasks and then continue.",
                          elapsed);
        }
        if (claimed != CLAIM_TAKEN)
            return 0;
        if (!trust && !settle_claimed(directory, path, take_over)) {
            if (lock)
                (void)unlock_file(path);
            return 0;
        }
        copy_text(path_out, PICKUP_PATH_SIZE, path);
        int tenths = (int)((time_usec() - start) / 100000);
        if (tenths >= 11)
            write_log(
                tenths < 50 ? 7 : 5, 0,
                "Took %.1f seconds to get a file %s, lost %i times, %i SMS files and %i LOCK files seen.",
                tenths / 10.0, path_out, lost, ix.files_seen, ix.locks_seen);
        return 1;
    }
}

int first_usable_file(char *path)
{
    size_t length = strlen(path);
    if (length == 0)
        return 0;
    if (path[length - 1] != '/')
        return file_is_writable(path);   // it stats the file and refuses a directory
    if (strchr(path, '.'))
        return 0;
    struct stat st;
    if (sys_stat(path, &st) != 0 || !S_ISDIR(st.st_mode))
        return 0;
    unique_dir dir(sys_opendir(path));
    if (!dir) {
        write_log(3, 1, "Cannot open dir %s: %s", path, strerror(errno));
        return 0;
    }
    int found = 0;
    char candidate_path[PICKUP_PATH_SIZE];
    for (;;) {
        struct dirent *entry = sys_readdir(dir.get());
        if (!entry) {
            if (errno != 0)
                write_log(3, 1, "Cannot read dir %s: readdir: %s", path, strerror(errno));
            break;
        }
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
