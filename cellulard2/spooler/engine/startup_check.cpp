// The start-up check of the main process and the spool's leftovers.
#include "spooler/engine/startup_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "spooler/receive/concat_storage.h"
#include "spooler/send/send_progress.h"

namespace {

struct check_state {
    int major = 0;

    void problem(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        char text[8400];
        va_list ap;
        va_start(ap, format);
        vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        write_log_text(2, 0, text);
        major++;
    }
};

void check_dir(check_state &st, const char *what, const char *path)
{
    if (!path[0])
        return;
    struct stat sb;
    if (sys_stat(path, &sb) != 0) {
        st.problem("%s directory %s cannot be used: %s", what, path, strerror(errno));
        return;
    }
    if (!S_ISDIR(sb.st_mode)) {
        st.problem("%s directory %s is not a directory", what, path);
        return;
    }
    if (sys_access(path, W_OK | X_OK | R_OK) != 0)
        st.problem("%s directory %s is not writable: %s", what, path, strerror(errno));
}

// The program of a hook command line: its first word.
void check_program(check_state &st, const char *what, const char *command)
{
    if (!command[0])
        return;
    std::string program(command, strcspn(command, " \t"));
    if (program.find('/') == std::string::npos)
        return;   // found through PATH by the shell
    if (sys_access(program.c_str(), X_OK) != 0)
        st.problem("%s %s cannot be executed: %s", what, program.c_str(), strerror(errno));
}

void check_format(check_state &st, const char *what, const char *format)
{
    char out[200];
    time_t now = time(nullptr);
    struct tm tm_value;
    localtime_r(&now, &tm_value);
    if (format[0] && strftime(out, sizeof out, format, &tm_value) == 0)
        st.problem("Invalid %s format: %s", what, format);
}

// Every spool directory that is set, queues included.
static std::vector<const char *> spool_directories()
{
    const global_settings_record &g = global_settings;
    std::vector<const char *> dirs = {g.outgoing,    g.checked,   g.incoming,      g.failed,
                                      g.sent,        g.report,    g.phonecalls,    g.saved,
                                      g.failed_copy, g.sent_copy, g.incoming_copy, g.report_copy};
    for (auto &q : queues)
        if (q.name[0])
            dirs.push_back(q.directory);
    return dirs;
}

// The process id a lock file names ("pid title"), or 0.
static pid_t lock_owner(const std::string &path)
{
    unique_fd fd(sys_open_checked(path.c_str(), O_RDONLY, 0, true));
    char text[32] = "";
    ssize_t n = fd ? sys_read_full(fd.get(), text, sizeof text - 1) : -1;
    if (n <= 0)
        return 0;
    text[n] = 0;
    return (pid_t)atoi(text);
}

// 1 when path is removed.
static int remove_leftover(const std::string &path, const char *what, pid_t owner)
{
    if (sys_unlink(path.c_str()) != 0) {
        write_log(3, 0, "Cannot remove %s %s: %s", what, path.c_str(), strerror(errno));
        return 0;
    }
    if (owner > 0)
        write_log(5, 0, "Removed lock file %s of ended process %i", path.c_str(), (int)owner);
    else
        write_log(5, 0, "Removed %s %s", what, path.c_str());
    return 1;
}

// A progress record is named by a hash of its file's name: of records (paths
// in dir), those that no entry of dir names are left over. Removes them; their count.
static int remove_orphan_records(const char *dir, std::vector<std::string> &records)
{
    if (records.empty())
        return 0;
    unique_dir d(sys_opendir(dir));
    if (!d)
        return 0;   // unread, every record may still have its file
    while (struct dirent *e = sys_readdir(d.get())) {
        auto named = std::find(records.begin(), records.end(),
                               send_progress_path((std::string(dir) + "/" + e->d_name).c_str()));
        if (named != records.end())
            named->clear();
    }
    int removed = 0;
    for (const std::string &record : records)
        if (!record.empty())
            removed += remove_leftover(record, "leftover progress record", 0);
    return removed;
}

// Removes what a crash left in dir (lock files, temporaries, progress records of
// files that are gone); with owner > 0 only the lock files that name it. Their count.
static int remove_locks_in(const char *dir, pid_t owner)
{
    if (!dir[0])
        return 0;
    unique_dir d(sys_opendir(dir));
    if (!d)
        return 0;
    int removed = 0;
    const size_t old_prefix = strlen(SEND_PROGRESS_OLD_PREFIX);
    std::vector<std::string> records;
    while (struct dirent *e = sys_readdir(d.get())) {
        size_t n = strlen(e->d_name);
        std::string path = std::string(dir) + "/" + e->d_name;
        if (owner <= 0 && strncmp(e->d_name, SEND_PROGRESS_PREFIX, strlen(SEND_PROGRESS_PREFIX)) == 0)
            records.push_back(path);
        int lock = n > 5 && strcmp(e->d_name + n - 5, ".LOCK") == 0;
        const char *what = nullptr;
        if (owner > 0) {
            if (!lock || lock_owner(path) != owner)
                continue;
            what = "lock file";
        } else if (lock) {
            what = "stale lock file";
        } else if (strncmp(e->d_name, TEMPORARY_PREFIX, strlen(TEMPORARY_PREFIX)) == 0) {
            // A killed writer's temporary: its file was never published.
            what = "leftover temporary file";
        } else if (strncmp(e->d_name, SEND_PROGRESS_OLD_PREFIX, old_prefix) == 0 &&
                   sys_access((std::string(dir) + "/" + (e->d_name + old_prefix)).c_str(), F_OK) != 0) {
            // The progress record of a file that was finished or taken away.
            what = "leftover progress record";
        }
        if (!what)
            continue;
        if (lock)
            finish_interrupted_move(path.c_str());   // its record goes with the lock
        removed += remove_leftover(path, what, owner);
    }
    return removed + remove_orphan_records(dir, records);
}

}   // namespace

int remove_locks_of_process(pid_t pid)
{
    int removed = 0;
    if (pid > 0)
        for (const char *d : spool_directories())
            removed += remove_locks_in(d, pid);
    return removed;
}

namespace {

// Every spool and copy directory the settings name.
void check_directories(check_state &st)
{
    const global_settings_record &g = global_settings;
    check_dir(st, "Spool (outgoing)", g.outgoing);
    check_dir(st, "Spool (incoming)", g.incoming);
    int queue_count = 0;
    for (auto &q : queues)
        if (q.name[0]) {
            queue_count++;
            check_dir(st, (std::string("Queue ") + q.name).c_str(), q.directory);
        }
    if (queue_count == 0)
        check_dir(st, "Spool (checked)", g.checked);
    check_dir(st, "Failed", g.failed);
    check_dir(st, "Sent", g.sent);
    check_dir(st, "Failed copy", g.failed_copy);
    check_dir(st, "Sent copy", g.sent_copy);
    check_dir(st, "Incoming copy", g.incoming_copy);
    check_dir(st, "Report copy", g.report_copy);
    check_dir(st, "Report", g.report);
    check_dir(st, "Phonecalls", g.phonecalls);
    check_dir(st, "Saved", g.saved);
    check_dir(st, "Stats", g.stats);
}

// The hook programs, the shell, the time formats and the purge times.
void check_programs_and_times(check_state &st)
{
    const global_settings_record &g = global_settings;
    check_program(st, "Eventhandler", g.eventhandler);
    check_program(st, "Checkhandler", g.checkhandler);
    check_program(st, "Alarmhandler", g.alarmhandler);
    check_program(st, "Regular run", g.regular_run);
    check_program(st, "Start script", g.start);
    if (sys_access(g.shell, X_OK) != 0)
        st.problem("Shell %s cannot be executed: %s", g.shell, strerror(errno));

    check_format(st, "datetime", g.datetime);
    check_format(st, "logtime", g.logtime_format);
    check_format(st, "date_filename", g.date_filename_format);

    if (g.ic_purge_hours < 0)
        st.problem("Invalid value for ic_purge_hours (%i).", g.ic_purge_hours);
    if (g.ic_purge_minutes < 0)
        st.problem("Invalid value for ic_purge_minutes (%i).", g.ic_purge_minutes);
    if (g.ic_purge_interval < 0)
        st.problem("Invalid value for ic_purge_interval (%i).", g.ic_purge_interval);
}

// Each modem's settings, hooks and queues; at least one modem.
void check_devices(check_state &st)
{
    int devices = 0;
    for (auto &d : device_settings) {
        if (!d.name[0])
            continue;
        devices++;
        st.major += check_device_settings(d);
        check_program(st, "Eventhandler", d.eventhandler);
        check_program(st, "USSD eventhandler", d.eventhandler_ussd);
        check_program(st, "Regular run", d.regular_run);
        check_program(st, "Regular run post run", d.regular_run_post_run);
        for (int i = 0; i < 4 && d.queues[i][0]; i++) {
            int known = 0;
            for (auto &q : queues)
                known |= q.name[0] && strcmp(q.name, d.queues[i]) == 0;
            if (!known)
                st.problem("Device %s uses an unknown queue %s", d.name, d.queues[i]);
        }
    }
    if (devices == 0)
        st.problem("There are no devices specified.");
}

// An info file must be writable when it is set.
void check_infofile(check_state &st)
{
    const global_settings_record &g = global_settings;
    if (g.infofile[0]) {
        // A file already there is left alone; it only has to be writable.
        unique_fd fd(sys_open(g.infofile, O_WRONLY | O_CREAT | O_EXCL, 0644));
        if (fd) {
            fd.reset();
            sys_unlink_quietly(g.infofile);
        } else if (errno != EEXIST || sys_access(g.infofile, W_OK) != 0) {
            st.problem("Infofile %s cannot be created: %s", g.infofile, strerror(errno));
        }
    }
}

void log_startup_errors()
{
    if (startup_error_text) {
        write_log(3, 0, "There were problems at start-up:");
        std::string all = startup_error_text;
        size_t start = 0;
        while (start < all.size()) {
            size_t nl = all.find('\n', start);
            std::string line = all.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            if (!line.empty())
                write_log(3, 0, "- %s", line.c_str());
            if (nl == std::string::npos)
                break;
            start = nl + 1;
        }
    }
}

}   // namespace

int startup_check(int problems)
{
    check_state st;
    log_config_notes();
    check_directories(st);
    check_programs_and_times(st);
    check_devices(st);

    if (st.major == 0) {
        // A lock left by a crash in a target directory would block every later
        // move of a file of that name, so every spool directory is cleaned.
        for (const char *d : spool_directories())
            remove_locks_in(d, 0);
        st.major += move_concatenation_storage();
    }
    check_infofile(st);
    log_startup_errors();

    if (st.major > 0)
        fprintf(stderr, "Cannot start. See the log file for details.\n");
    return problems + st.major;
}
