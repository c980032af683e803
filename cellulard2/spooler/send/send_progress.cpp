// The durable progress of a message file under way.
#include "spooler/send/send_progress.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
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
    return stat(path, &sb) == 0 ? identity_line(sb) : "";
}

std::string record_path(const char *path, int old_form)
{
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    std::string record(path, (size_t)(name - path));
    if (old_form)
        return record + SEND_PROGRESS_OLD_PREFIX + name;
    unsigned long long hash = 14695981039346656037ull;   // FNV-1a
    for (const char *c = name; *c; c++)
        hash = (hash ^ (unsigned char)*c) * 1099511628211ull;
    char text[20];
    snprintf(text, sizeof text, "%016llx", hash);
    return record + SEND_PROGRESS_PREFIX + text;
}

// A record that must not count: logged and removed, the message goes as new.
int not_believed(const std::string &record, const char *path, const char *why)
{
    write_log(4, 1, "Not believing the progress record %s of %s (%s): the message is sent as new", record.c_str(),
              path, why);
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
    if (stat(path, &sb) != 0)
        return 0;
    std::string record = send_progress_path(path), text;
    int old_form = 0;
    if (sys_read_file(record.c_str(), text, 64u << 10, true) < 0) {
        if (errno != ENOENT)
            return not_believed(record, path, sys_error());
        // A record of the earlier form is the engine's own or nothing; it names no file.
        record = record_path(path, 1);
        if (sys_read_file(record.c_str(), text, 64u << 10, true) < 0)
            return errno == ENOENT || errno == ENAMETOOLONG ? 0 : not_believed(record, path, sys_error());
        old_form = 1;
    }
    // A line without its end was cut by a kill during its write: it never counted.
    size_t whole = text.rfind('\n');
    bool cut = (whole == std::string::npos ? 0 : whole + 1) != text.size();
    text.resize(whole == std::string::npos ? 0 : whole + 1);
    std::istringstream lines(text);
    std::string line, of, file;
    int parts = 0, reference = -1, pending = -1;
    std::vector<std::pair<int, std::string>> accepted;
    while (std::getline(lines, line)) {
        if (line.compare(0, 3, "of ") == 0)
            of += line + "\n";
        else if (line.compare(0, 5, "file ") == 0)
            file = line.substr(5);
        else if (line.compare(0, 10, "reference ") == 0)
            reference = atoi(line.c_str() + 10);
        else if (line.compare(0, 6, "parts ") == 0)
            parts = atoi(line.c_str() + 6);
        else if (line.compare(0, 8, "pending ") == 0)
            pending = atoi(line.c_str() + 8);
        else if (line.compare(0, 9, "accepted ") == 0) {
            char *end = nullptr;
            long n = strtol(line.c_str() + 9, &end, 10);
            std::string ref = *end == ' ' ? std::string(end + 1) : "";
            if (n >= 0 && n < 1000) {
                accepted.emplace_back((int)n, ref == "-" ? "" : ref);
                // The journal's order: an accepted part is no longer pending.
                if (pending == (int)n)
                    pending = -1;
            }
        }
    }
    // The earlier form named its file by size, time of the last write and inode.
    char earlier[96];
    snprintf(earlier, sizeof earlier, "%lld %lld %llu", (long long)sb.st_size, (long long)sb.st_mtime,
             (unsigned long long)sb.st_ino);
    if (old_form ? file != earlier : ("\n" + of).find("\n" + identity_line(sb)) == std::string::npos)
        return not_believed(record, path, "it is not of this file");
    if (parts < 1 || parts > 1000) {
        write_log(5, 0, "Removed the progress record %s: it cannot be read", record.c_str());
        sys_unlink_quietly(record.c_str());
        return 0;
    }
    progress.parts = parts;
    progress.concatenation_reference = reference;
    progress.pending = pending >= 0 && pending < parts ? pending : -1;
    progress.accepted.assign((size_t)parts, 0);
    progress.references.assign((size_t)parts, "");
    for (const auto &a : accepted)
        if (a.first < parts) {
            progress.accepted[(size_t)a.first] = 1;
            progress.references[(size_t)a.first] = a.second;
        }
    // After a cut line the next save writes the record afresh, not onto the stub;
    // a record of the earlier form is written afresh in this form.
    progress.on_disk = !cut && !old_form;
    progress.of = of;
    if (old_form)
        progress.old_record = record;
    progress.saved_pending = progress.pending;
    progress.saved_accepted = progress.accepted;
    return 1;
}

namespace {

std::string accepted_line(const send_progress &progress, size_t n)
{
    const std::string &ref = n < progress.references.size() ? progress.references[n] : "";
    return "accepted " + std::to_string(n) + " " + (ref.empty() ? "-" : ref) + "\n";
}

std::string whole_record(const char *path, const send_progress &progress)
{
    std::string text = progress.of + identity_of(path);
    text += "reference " + std::to_string(progress.concatenation_reference) + "\n";
    text += "parts " + std::to_string(progress.parts) + "\n";
    for (size_t n = 0; n < progress.accepted.size(); n++)
        if (progress.accepted[n])
            text += accepted_line(progress, n);
    if (progress.pending >= 0)
        text += "pending " + std::to_string(progress.pending) + "\n";
    return text;
}

// What the record lacks, as lines that a reader applies in order.
std::string change_lines(const send_progress &progress)
{
    std::string text;
    int pending = progress.saved_pending;
    for (size_t n = 0; n < progress.accepted.size(); n++)
        if (progress.accepted[n] && (n >= progress.saved_accepted.size() || !progress.saved_accepted[n])) {
            text += accepted_line(progress, n);
            if (pending == (int)n)
                pending = -1;
        }
    if (progress.pending != pending)
        text += "pending " + std::to_string(progress.pending) + "\n";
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
        if (errno != EEXIST || !write_fresh_file(record.c_str(), text.data(), text.size(), 0644))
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

// One write of whole lines, synced before the caller goes on (the journal's O_DSYNC).
int append_to_record(int fd, const std::string &text)
{
    return sys_write_full(fd, text.data(), text.size()) == 0;
}

}   // namespace

namespace {
int record_trouble_told = 0;
}

int save_send_progress(const char *path, send_progress &progress)
{
    std::string record = send_progress_path(path);
    int done;
    if (progress.on_disk) {
        std::string text = change_lines(progress);
        if (text.empty())
            return 1;
        if (!progress.journal)
            progress.journal.reset(open_record(record));
        done = progress.journal && append_to_record(progress.journal.get(), text);
        if (!done) {
            // The journal cannot take the change (gone, or a short write): the whole record replaces it.
            progress.journal.reset();
            text = whole_record(path, progress);
            done = write_fresh_file(record.c_str(), text.data(), text.size(), 0644);
        }
    } else {
        done = create_record(record, whole_record(path, progress), progress.journal);
    }
    if (done) {
        progress.on_disk = true;
        progress.saved_pending = progress.pending;
        progress.saved_accepted = progress.accepted;
        if (!progress.old_record.empty())
            sys_unlink_quietly(progress.old_record.c_str());
        progress.old_record.clear();
        record_trouble_told = 0;
        return 1;
    }
    progress.on_disk = false;
    // Said once while it lasts (a full disk): the file is tried again and again.
    if (!record_trouble_told)
        log_alarm(3, "Cannot record the progress of %s: its parts wait in the queue until it can be", path);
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
    if (!progress.on_disk)
        return 1;
    if (fstat(fd, &sb) != 0)
        return 0;
    std::string line = identity_line(sb);
    progress.of += line;
    if (!progress.journal)
        progress.journal.reset(open_record(send_progress_path(path)));
    return progress.journal && append_to_record(progress.journal.get(), line);
}
