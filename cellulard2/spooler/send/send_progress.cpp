// The durable progress of a message file under way.
#include "spooler/send/send_progress.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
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
    if (sys_read_file(record.c_str(), text) < 0)
        return 0;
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
            if (n >= 0 && n < 1000)
                accepted.emplace_back((int)n, ref == "-" ? "" : ref);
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
    return 1;
}

int save_send_progress(const char *path, const send_progress &progress)
{
    std::string text = "file " + identity_of(path) + "\n";
    text += "reference " + std::to_string(progress.concatenation_reference) + "\n";
    text += "parts " + std::to_string(progress.parts) + "\n";
    if (progress.pending >= 0)
        text += "pending " + std::to_string(progress.pending) + "\n";
    for (size_t n = 0; n < progress.accepted.size(); n++)
        if (progress.accepted[n]) {
            const std::string &ref = n < progress.references.size() ? progress.references[n] : "";
            text += "accepted " + std::to_string(n) + " " + (ref.empty() ? "-" : ref) + "\n";
        }
    std::string record = send_progress_path(path);
    if (replace_file_atomically(record.c_str(), text.data(), text.size()))
        return 1;
    write_log(3, 1, "Cannot record the progress of %s: a restart may send its parts again", path);
    return 0;
}

void remove_send_progress(const char *path)
{
    std::string record = send_progress_path(path);
    if (sys_unlink(record.c_str()) < 0 && errno != ENOENT)
        write_log(3, 1, "Cannot remove %s: %s", record.c_str(), sys_error());
}
