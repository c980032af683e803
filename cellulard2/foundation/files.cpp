#include "foundation/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
#include "spooler/language.h"

enum { NEW_PATH_SIZE = 4096 };

static std::string lock_name(const char *path)
{
    return std::string(path) + ".LOCK";
}

int lock_file(const char *path)
{
    std::string name = lock_name(path);
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    char text[64];
    int n = snprintf(text, sizeof text, "%i %s\n", (int)getpid(), process_title);
    int ok = sys_write_full(fd, text, (size_t)n);
    close(fd);
    if (!ok) {
        unlink(name.c_str());
        return 0;
    }
    return 1;
}

int unlock_file(const char *path)
{
    return unlink(lock_name(path).c_str()) == 0;
}

int is_locked(const char *path)
{
    return access(lock_name(path).c_str(), F_OK) == 0;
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

// A synced temporary in dir, named so that no spool reader takes it.
static std::string write_temporary(const std::string &dir, const char *data, size_t size,
                                   mode_t mode = 0644)
{
    std::string pattern = dir + "/.quorad-new.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        write_log(3, 1, "Cannot create a temporary file in %s: %s", dir.c_str(), strerror(errno));
        return "";
    }
    if (!sys_write_full(fd, data, size) || sys_fsync(fd) < 0) {
        write_log(3, 1, "Cannot write %s: %s", name.data(), sys_error());
        close(fd);
        unlink(name.data());
        return "";
    }
    fchmod(fd, mode);
    close(fd);
    return name.data();
}

int replace_file_atomically(const char *path, const char *data, size_t size)
{
    std::string dir = dir_of(path);
    std::string temp = write_temporary(dir, data, size);
    if (temp.empty())
        return 0;
    struct stat sb;
    if (stat(path, &sb) == 0)
        chmod(temp.c_str(), sb.st_mode & 07777);
    if (sys_rename(temp.c_str(), path) < 0) {
        write_log(3, 1, "Cannot replace %s: %s", path, sys_error());
        unlink(temp.c_str());
        return 0;
    }
    sys_fsync_dir_of(path);
    return 1;
}

static int create_with_mode(const char *path, const char *data, size_t size, mode_t mode)
{
    std::string temp = write_temporary(dir_of(path), data, size, mode);
    if (temp.empty())
        return 0;
    int r = link(temp.c_str(), path);
    int saved = errno;
    unlink(temp.c_str());
    if (r < 0) {
        if (saved == EEXIST)
            return -1;
        write_log(3, 1, "Cannot create %s: %s", path, strerror(saved));
        return 0;
    }
    sys_fsync_dir_of(path);
    return 1;
}

int create_file_exclusively(const char *path, const char *data, size_t size)
{
    return create_with_mode(path, data, size, 0644);
}

// Adds "Original_filename: name" at the end of the header block.
static std::string with_original_filename(const std::string &data, const char *old_name)
{
    std::string header = std::string(written_name(HDR_ORIGINAL_FILENAME)) + " " + old_name + "\n";
    size_t end = 0;
    // The header block ends before the first blank line, as the message readers see it.
    for (;;) {
        size_t nl = data.find('\n', end);
        if (nl == std::string::npos) {
            std::string out = data;
            if (!out.empty() && out.back() != '\n')
                out += '\n';
            return out + header;
        }
        std::string line = data.substr(end, nl - end);
        if (line_is_blank(line.c_str()))
            return data.substr(0, end) + header + data.substr(end);
        end = nl + 1;
    }
}

static void random_chars(char *out, int n)
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned seed = 0;
    if (!seed)
        seed = (unsigned)(time_usec() ^ ((int64_t)getpid() << 16));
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
        name += std::string(stem) + ".";
    return name + tail;
}

static void describe_existing(const std::string &target)
{
    struct stat sb;
    std::string what = "(gone)";
    if (stat(target.c_str(), &sb) == 0) {
        char when[32];
        struct tm tm_value;
        localtime_r(&sb.st_mtime, &tm_value);
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm_value);
        what = std::to_string((long long)sb.st_size) + " bytes, modified " + when;
    }
    write_log(2, 1, "File already exists and it was locked: %s %s", target.c_str(), what.c_str());
}

// Moves path to target with one rename that never replaces a file: the message
// is in exactly one place at every instant. 1 moved, 0 target exists, -1 other
// file system (the caller copies), -2 another failure (logged).
static int rename_no_replace(const char *path, const std::string &target)
{
    if (renameat2(AT_FDCWD, path, AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return 1;
    if (errno == EEXIST)
        return 0;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS)
        return -1;
    write_log(3, 1, "Cannot move %s to %s: %s", path, target.c_str(), strerror(errno));
    return -2;
}

// Same file system: rename, then add the original name through a rewrite while
// the target is still locked, so no reader sees it without the line.
static int move_by_rename(const char *path, const char *directory, int keep_name,
                          int add_original_filename, const std::string &target,
                          std::string &moved_to)
{
    int r = rename_no_replace(path, target);
    int kept_elsewhere = 0;
    if (r == 0 && keep_name) {
        // Never replace a message already there: keep it under a unique name.
        for (int i = 0; i < 20 && r == 0; i++) {
            moved_to = unique_candidate(directory, base_of(path));
            r = rename_no_replace(path, moved_to);
        }
        kept_elsewhere = r > 0;
    } else {
        moved_to = target;
    }
    if (r <= 0)
        return r;
    sys_fsync_dir_of(moved_to.c_str());
    sys_fsync_dir_of(path);
    if (kept_elsewhere)
        write_log(4, 1, "File %s already exists in %s, stored as %s", base_of(path), directory,
                  moved_to.c_str());
    if (add_original_filename && (!keep_name || kept_elsewhere)) {
        std::string data;
        if (sys_read_file(moved_to.c_str(), data)) {
            data = with_original_filename(data, base_of(path));
            replace_file_atomically(moved_to.c_str(), data.data(), data.size());
        }
        // A failed rewrite only loses the extra line; the message is in place.
    }
    return 1;
}

static int transfer_file(const char *path, const char *directory, int keep_name,
                         int add_original_filename, const char *prefix, char *new_path,
                         int remove_source)
{
    new_path[0] = 0;
    std::string data;
    int have_data = 0;
    const char *old_name = base_of(path);

    for (int attempt = 0; attempt < 3; attempt++) {
        if (attempt > 0 && sleep_seconds(attempt == 1 ? 1 : 5))
            break;
        std::string target = keep_name ? std::string(directory) + "/" + old_name
                                       : unique_candidate(directory, prefix);
        if (!lock_file(target.c_str())) {
            if (keep_name || errno != EEXIST) {
                int lock_errno = errno;
                if (access(target.c_str(), F_OK) == 0)
                    describe_existing(target);
                else
                    write_log(3, 1, "Cannot lock %s: %s", target.c_str(), strerror(lock_errno));
                return 1;
            }
            continue;   // random name already in use: another try
        }
        std::string locked = target;
        int r = -1;
        if (remove_source) {
            r = move_by_rename(path, directory, keep_name, add_original_filename, locked, target);
            if (r == -2 || (r == 0 && keep_name)) {
                unlock_file(locked.c_str());
                return 2;
            }
            if (r == 0) {
                unlock_file(locked.c_str());
                continue;   // random name taken meanwhile
            }
        }
        if (r < 0) {
            // A copy, or a move across file systems: write the new file whole
            // before the source goes, and never keep both.
            if (!have_data) {
                if (!sys_read_file(path, data)) {
                    write_log(3, 1, "Cannot read %s: %s", path, sys_error());
                    unlock_file(locked.c_str());
                    return 2;
                }
                if (add_original_filename && !keep_name)
                    data = with_original_filename(data, old_name);
                have_data = 1;
            }
            r = create_file_exclusively(target.c_str(), data.data(), data.size());
            if (r < 0 && keep_name) {
                std::string other;
                for (int i = 0; i < 20 && r < 0; i++) {
                    other = unique_candidate(directory, old_name);
                    r = create_file_exclusively(other.c_str(), data.data(), data.size());
                }
                if (r > 0) {
                    write_log(4, 1, "File %s already exists in %s, stored as %s", old_name,
                              directory, other.c_str());
                    target = other;
                }
            }
            if (r <= 0) {
                unlock_file(locked.c_str());
                continue;
            }
            if (remove_source && unlink(path) != 0) {
                // Two copies would be a duplicate message: take the new one back.
                write_log(2, 1, "Cannot delete %s after copying it to %s: %s", path,
                          target.c_str(), strerror(errno));
                unlink(target.c_str());
                unlock_file(locked.c_str());
                return 2;
            }
            if (remove_source)
                sys_fsync_dir_of(path);
        }
        copy_text(new_path, NEW_PATH_SIZE, target.c_str());
        if (!unlock_file(locked.c_str())) {
            write_log(2, 1, "Cannot remove lock file %s.LOCK: %s", locked.c_str(),
                      strerror(errno));
            return 3;
        }
        return 0;
    }
    write_log(3, 1, "Cannot create a file for %s in %s", path, directory);
    return 2;
}

int move_file_locked(const char *path, const char *directory, int keep_name,
                     int add_original_filename, const char *prefix, char *new_path)
{
    return transfer_file(path, directory, keep_name, add_original_filename, prefix, new_path, 1);
}

int copy_file_locked(const char *path, const char *directory, int keep_name,
                     int add_original_filename, const char *prefix, char *new_path)
{
    return transfer_file(path, directory, keep_name, add_original_filename, prefix, new_path, 0);
}
