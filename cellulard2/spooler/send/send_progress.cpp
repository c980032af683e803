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

// The file's identity: a new file of the same name must not inherit a record.
std::string identity_of(const char *path)
{
    struct stat sb;
    if (stat(path, &sb) != 0)
        return "";
    char text[96];
    snprintf(text, sizeof text, "%lld %lld %llu", (long long)sb.st_size, (long long)sb.st_mtime,
             (unsigned long long)sb.st_ino);
    return text;
}

}   // namespace

std::string send_progress_path(const char *path)
{
    const char *slash = strrchr(path, '/');
    std::string dir = slash ? std::string(path, (size_t)(slash - path)) : ".";
    return dir + "/" SEND_PROGRESS_PREFIX + (slash ? slash + 1 : path);
}

int load_send_progress(const char *path, send_progress &progress)
{
    progress = send_progress();
    std::string record = send_progress_path(path);
    std::string text;
    if (sys_read_file(record.c_str(), text, 64u << 10, true) < 0)
        return 0;
    // A line without its end was cut by a kill during its write: it never counted.
    size_t whole = text.rfind('\n');
    bool cut = (whole == std::string::npos ? 0 : whole + 1) != text.size();
    text.resize(whole == std::string::npos ? 0 : whole + 1);
    std::istringstream lines(text);
    std::string line, identity;
    int parts = 0, reference = -1, pending = -1;
    std::vector<std::pair<int, std::string>> accepted;
    while (std::getline(lines, line)) {
        if (line.compare(0, 5, "file ") == 0)
            identity = line.substr(5);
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
    // The identity is kept for the reader of the record only: the result block
    // that a kill may leave in the file changes its size and inode, and
    // records of files that went away are removed at every start.
    (void)identity;
    if (parts < 1 || parts > 1000) {
        write_log(5, 0, "Removed the progress record %s: it cannot be read", record.c_str());
        remove_send_progress(path);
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
    // After a cut line the next save writes the record afresh, not onto the stub.
    progress.on_disk = !cut;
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
    std::string text = "file " + identity_of(path) + "\n";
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

// A new record: its name must be durable too, so the directory is synced once.
// An old record of the name (another part count, or a cut last line) is
// replaced atomically, since it may hold what a crash must not lose.
int create_record(const std::string &record, const std::string &text, unique_fd &journal)
{
    journal.reset(sys_open(record.c_str(), JOURNAL_FLAGS | O_CREAT | O_EXCL, 0644));
    if (journal.get() < 0) {
        if (errno != EEXIST || !replace_file_atomically(record.c_str(), text.data(), text.size()))
            return 0;
        journal.reset(sys_open(record.c_str(), JOURNAL_FLAGS));
        return 1;
    }
    if (sys_write_full(journal.get(), text.data(), text.size()) < 0 || sys_fsync_dir_of(record.c_str()) < 0) {
        journal.reset();
        return 0;
    }
    return 1;
}

// A record of an earlier run, opened to take further steps.
unique_fd open_record(const std::string &record)
{
    unique_fd fd(sys_open(record.c_str(), JOURNAL_FLAGS));
    struct stat sb;
    if (fd.get() < 0 || fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_nlink != 1)
        return unique_fd();
    return fd;
}

// One write of whole lines, synced before the caller goes on (the journal's O_DSYNC).
int append_to_record(int fd, const std::string &text)
{
    return sys_write_full(fd, text.data(), text.size()) == 0;
}

}   // namespace

int save_send_progress(const char *path, send_progress &progress)
{
    std::string record = send_progress_path(path);
    int done;
    if (progress.on_disk) {
        std::string text = change_lines(progress);
        if (text.empty())
            return 1;
        if (!progress.journal)
            progress.journal = open_record(record);
        done = progress.journal && append_to_record(progress.journal.get(), text);
        if (!done) {
            // The journal cannot take the change (gone, or a short write): the whole record replaces it.
            progress.journal.reset();
            text = whole_record(path, progress);
            done = replace_file_atomically(record.c_str(), text.data(), text.size());
        }
    } else {
        done = create_record(record, whole_record(path, progress), progress.journal);
    }
    if (done) {
        progress.on_disk = true;
        progress.saved_pending = progress.pending;
        progress.saved_accepted = progress.accepted;
        return 1;
    }
    progress.on_disk = false;
    write_log(3, 1, "Cannot record the progress of %s: a restart may send its parts again", path);
    return 0;
}

void remove_send_progress(const char *path)
{
    std::string record = send_progress_path(path);
    if (sys_unlink(record.c_str()) < 0 && errno != ENOENT)
        write_log(3, 1, "Cannot remove %s: %s", record.c_str(), sys_error());
}
