// The durable progress of a message file under way.
#include "spooler/send/send_progress.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/sys.h"

namespace {

// Which file a record belongs to: a record renamed to another file's name, or
// left by a file of the same name, is not that file's. The time of the last
// write tells a new file that took a freed inode number.
std::string identity_line(const struct stat &sb)
{
    char text[96];
    snprintf(text, sizeof text, "of %llu %llu %lld.%09ld\n", (unsigned long long)sb.st_dev,
             (unsigned long long)sb.st_ino, (long long)sb.st_mtim.tv_sec, (long)sb.st_mtim.tv_nsec);
    return text;
}

std::string identity_of(const char *path)
{
    struct stat sb;
    return sys_stat(path, &sb) == 0 ? identity_line(sb) : "";
}

std::string record_path(const char *path, int old_form)
{
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    unsigned long long hash = 14695981039346656037ull;   // FNV-1a
    for (const char *c = name; *c; c++)
        hash = (hash ^ (unsigned char)*c) * 1099511628211ull;
    char record[4400];
    if (old_form)
        snprintf(record, sizeof record, "%.*s" SEND_PROGRESS_OLD_PREFIX "%s", (int)(name - path), path, name);
    else
        snprintf(record, sizeof record, "%.*s" SEND_PROGRESS_PREFIX "%016llx", (int)(name - path), path, hash);
    return record;
}

// A record that must not count: logged and removed, the message goes as new.
int not_believed(const std::string &record, const char *path, const char *why)
{
    write_log(4, 1, "Not believing the progress record %s of %s (%s): it is sent as new", record.c_str(), path, why);
    sys_unlink_quietly(record.c_str());
    return 0;
}

}   // namespace

std::string send_progress_path(const char *path)
{
    return record_path(path, 0);
}

int load_send_progress(const char *path, send_progress &progress)
{
    progress = send_progress();
    struct stat sb;
    if (sys_stat(path, &sb) != 0)
        return 0;
    std::string record, text;
    int old_form = 0;
    // A record of the earlier form is still read: a restart must not send its parts again.
    for (;; old_form++) {
        if (old_form > 1)
            return 0;
        record = record_path(path, old_form);
        if (sys_read_file(record.c_str(), text, 64u << 10, true) == 0)
            break;
        if (errno != ENOENT && errno != ENAMETOOLONG)
            return not_believed(record, path, sys_error());
    }
    // A line without its end was cut by a kill during its write: it never counted.
    size_t whole = text.rfind('\n');
    bool cut = (whole == std::string::npos ? 0 : whole + 1) != text.size();
    text.resize(whole == std::string::npos ? 0 : whole + 1);
    std::string mine = identity_line(sb);
    int reference = -1, pending = -1, believed = 0;
    // Whole lines; "parts" comes before the lines of the parts.
    for (const char *p = text.c_str(), *end; (end = strchr(p, '\n')); p = end + 1) {
        std::string line(p, (size_t)(end + 1 - p));
        char *rest = nullptr;
        long n = 0;
        unsigned long long inode = 0;
        if (line == mine)
            believed = 1;
        else if (sscanf(p, "file %*s %*s %llu", &inode) == 1)   // the earlier form's: size, time, inode
            believed |= old_form && inode == (unsigned long long)sb.st_ino;
        else if (sscanf(p, "reference %d", &reference) == 1 || sscanf(p, "pending %d", &pending) == 1)
            continue;
        else if (sscanf(p, "parts %ld", &n) == 1 && n > 0 && n <= 1000 && !progress.parts) {
            progress.parts = (int)n;
            progress.accepted.assign((size_t)n, 0);
            progress.references.assign((size_t)n, "");
        } else if (line.compare(0, 9, "accepted ") == 0 && (n = strtol(p + 9, &rest, 10)) >= 0 &&
                   n < progress.parts) {
            progress.accepted[(size_t)n] = 1;
            if (*rest == ' ' && strncmp(rest + 1, "-\n", 2) != 0)
                progress.references[(size_t)n].assign(rest + 1, (size_t)(end - rest - 1));
            // The journal's order: an accepted part is no longer pending.
            if (pending == (int)n)
                pending = -1;
        }
    }
    if (!believed)
        return not_believed(record, path, "it is not of this file");
    if (!progress.parts) {
        write_log(5, 0, "Removed the progress record %s: it cannot be read", record.c_str());
        sys_unlink_quietly(record.c_str());
        return 0;
    }
    progress.concatenation_reference = reference;
    progress.pending = pending >= 0 && pending < progress.parts ? pending : -1;
    // After a cut line the next save writes the record afresh, not onto the stub;
    // a record of the earlier form is written afresh in this form.
    progress.on_disk = !cut && !old_form;
    progress.old_form = old_form;
    progress.saved_pending = progress.pending;
    progress.saved_accepted = progress.accepted;
    return 1;
}

namespace {

// "<word> <number>" with the part's reference ("-" when none) after "accepted".
std::string numbered_line(const send_progress &progress, const char *word, int n)
{
    char line[64];
    const char *ref = (size_t)n < progress.references.size() && !progress.references[(size_t)n].empty()
                          ? progress.references[(size_t)n].c_str()
                          : "-";
    snprintf(line, sizeof line, *word == 'a' ? "%s %d %s\n" : "%s %d\n", word, n, ref);
    return line;
}

std::string whole_record(const char *path, const send_progress &progress)
{
    std::string text = identity_of(path) + numbered_line(progress, "reference", progress.concatenation_reference) +
                       numbered_line(progress, "parts", progress.parts);
    for (size_t n = 0; n < progress.accepted.size(); n++)
        if (progress.accepted[n])
            text += numbered_line(progress, "accepted", (int)n);
    if (progress.pending >= 0)
        text += numbered_line(progress, "pending", progress.pending);
    return text;
}

// What the record lacks, as lines that a reader applies in order.
std::string change_lines(const send_progress &progress)
{
    std::string text;
    int pending = progress.saved_pending;
    for (size_t n = 0; n < progress.accepted.size(); n++)
        if (progress.accepted[n] && (n >= progress.saved_accepted.size() || !progress.saved_accepted[n])) {
            text += numbered_line(progress, "accepted", (int)n);
            if (pending == (int)n)
                pending = -1;
        }
    if (progress.pending != pending)
        text += numbered_line(progress, "pending", progress.pending);
    return text;
}

// The journal is opened for synchronized data writes: each write returns once
// its lines are on disk, as a write and an fdatasync would, in one call.
const int JOURNAL_FLAGS = O_WRONLY | O_APPEND | O_DSYNC | O_NOFOLLOW;

// A record of an earlier run or step, opened to take further steps: the engine's own only.
int open_record(const std::string &record)
{
    return sys_open_checked(record.c_str(), JOURNAL_FLAGS, 0, true);
}

// A new record: its name must be durable too, so the directory is synced once.
// An old record of the name (another part count, a cut last line, or someone
// else's file) is replaced atomically by one of the engine's own.
int create_record(const std::string &record, const std::string &text, unique_fd &journal)
{
    journal.reset(sys_open(record.c_str(), JOURNAL_FLAGS | O_CREAT | O_EXCL, 0644));
    if (journal.get() < 0) {
        if (errno != EEXIST || write_fresh_file(record.c_str(), text.data(), text.size(), 0644) < 0)
            return 0;
        journal.reset(open_record(record));
        return 1;
    }
    if (sys_write_full(journal.get(), text.data(), text.size()) < 0 || sys_fsync_dir_of(record.c_str()) < 0) {
        journal.reset();
        sys_unlink_quietly(record.c_str());
        return 0;
    }
    return 1;
}

// One write of whole lines through the record's journal (opened when it is not),
// synced before the caller goes on (the journal's O_DSYNC).
int append_to_record(const std::string &record, send_progress &progress, const std::string &text)
{
    if (!progress.journal)
        progress.journal.reset(open_record(record));
    return progress.journal && sys_write_full(progress.journal.get(), text.data(), text.size()) == 0;
}

int record_trouble_told = 0;

}   // namespace

int save_send_progress(const char *path, send_progress &progress)
{
    std::string record = send_progress_path(path);
    int done;
    if (progress.on_disk) {
        std::string text = change_lines(progress);
        if (text.empty())
            return 1;
        done = append_to_record(record, progress, text);
        if (!done) {
            // The journal cannot take the change (gone, or a short write): the whole record replaces it.
            progress.journal.reset();
            text = whole_record(path, progress);
            done = write_fresh_file(record.c_str(), text.data(), text.size(), 0644) == 0;
        }
    } else {
        done = create_record(record, whole_record(path, progress), progress.journal);
    }
    if (done) {
        progress.on_disk = true;
        progress.saved_pending = progress.pending;
        progress.saved_accepted = progress.accepted;
        if (progress.old_form)
            sys_unlink_quietly(record_path(path, 1).c_str());
        progress.old_form = 0;
        record_trouble_told = 0;
        return 1;
    }
    progress.on_disk = false;
    // Said once while it lasts (a full disk): the file is tried again and again.
    if (!record_trouble_told)
        log_alarm(3, "Cannot record the progress of %s: it waits in the queue", path);
    record_trouble_told = 1;
    return 0;
}

void remove_send_progress(const char *path)
{
    std::string record = send_progress_path(path);
    if (sys_unlink(record.c_str()) < 0 && errno != ENOENT)
        write_log(3, 1, "Cannot remove %s: %s", record.c_str(), sys_error());
    sys_unlink_quietly(record_path(path, 1).c_str());
}

int send_progress_add_file(const char *path, send_progress &progress, int fd)
{
    struct stat sb;
    if (!progress.parts)
        return 1;
    // A record of the earlier form, or one whose last step failed, is written whole first.
    if ((!progress.on_disk && !save_send_progress(path, progress)) || sys_fstat(fd, &sb, path) != 0)
        return 0;
    return append_to_record(send_progress_path(path), progress, identity_line(sb));
}
