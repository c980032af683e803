/*
 * Checks settings and spool directories at start-up and clears what an earlier run left behind.
 * startup_check passes one check_state through the helpers; a problem is logged at once and raises
 * its major count. Stale locks are removed and concatenation storage is moved only if that count
 * is still 0 after the settings checks. Lesser troubles collect in startup_error_text and are
 * logged near the end, after the steps that can add to it. Other entry points check a single
 * modem, try its port, or clear the locks of one process.
 */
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

// Checks of one modem that the spooler relies on; each problem is logged.
int check_device_settings(const device_settings_record &d)
{
    // The checks are independent and their problems add up: method 31 without cmgl_value but with
    // pdu_from_file gives 2. The result is the number of problems, 0 when the settings fit
    // together.
    int problems = 0;
    auto fail = [&](const char *text) {
        write_log_text(2, 0, text);
        problems++;
    };
    char text[512];
    // An unknown method is reported once and skips the cmgl_value check. Methods 0, 1 and 2 do
    // without cmgl_value; the other valid ones need it.
    int m = d.check_memory_method;
    if (m != 0 && m != 1 && m != 2 && m != 3 && m != 4 && m != 31 && m != 41 && m != 5) {
        snprintf(text, sizeof text, "Device %s has invalid value for check_memory_method (%i).", d.name, m);
        fail(text);
    } else if ((m == 3 || m == 4 || m == 31 || m == 41 || m == 5) && !d.cmgl_value[0]) {
        snprintf(text, sizeof text, "Device %s uses check_memory_method %i but cmgl_value is not defined.",
                 d.name, m);
        fail(text);
    }
    if (d.pdu_from_file[0] && m != 0 && m != 1) {
        snprintf(text, sizeof text,
                 "Device %s uses pdu_from_file but it can be used only with check_memory_method "
                 "values %i or %i.",
                 d.name, 0, 1);
        fail(text);
    }
    if (d.priviledged_numbers[0] && m != 31 && m != 41 && m != 5) {
        snprintf(text, sizeof text,
                 "Device %s has priviledged_numbers defined but it can only be used with "
                 "check_memory_method values %i, %i or %i.",
                 d.name, 31, 41, 5);
        fail(text);
    }
    if (d.voicecall_cpas && d.voicecall_clcc) {
        snprintf(text, sizeof text, "Device %s has both voicecall_cpas and voicecall_clcc set; use only one.",
                 d.name);
        fail(text);
    }
    // A disabled modem may leave its device empty.
    if (!d.device[0] && !d.modem_disabled) {
        snprintf(text, sizeof text, "Device %s has no device setting.", d.name);
        fail(text);
    }
    return problems;
}

// Returns 1 when the port can be opened or is a network address, which is not tried here. On 0 the
// reason is in why; on 1 why is left as it was.
int device_port_opens(const device_settings_record &d, char *why, size_t size)
{
    if (d.device[0] == '/') {
        // O_NONBLOCK keeps the open from waiting for a carrier on a serial line, and O_NOCTTY
        // keeps the port from becoming the controlling terminal of this process.
        unique_fd fd(sys_open(d.device, O_RDWR | O_NOCTTY | O_NONBLOCK));
        if (!fd) {
            snprintf(why, size, "cannot open %s: %s", d.device, strerror(errno));
            return 0;
        }
        return 1;
    }
    if (strchr(d.device, ':'))
        return 1;   // network modem: connected by the modem link when needed
    snprintf(why, size, "%s is neither a device path nor host:port", d.device);
    return 0;
}

namespace {

// Collects the outcome of one start-up check; major counts the problems that prevent the start.
struct check_state {
    int major = 0;

    // The format is argument 2 for the attribute because the hidden this pointer counts as
    // argument 1. A message longer than the buffer is cut, but still logged and counted.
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

// An unset path is no problem. At most one problem is reported for each directory, since each test
// makes sense only after the one before it has passed.
void check_dir(check_state &st, const char *what, const char *path)
{
    if (!path[0])
        return;
    struct stat sb;
    // stat follows symbolic links, so a link to a directory is accepted.
    if (stat(path, &sb) != 0) {
        st.problem("%s directory %s cannot be used: %s", what, path, strerror(errno));
        return;
    }
    if (!S_ISDIR(sb.st_mode)) {
        st.problem("%s directory %s is not a directory", what, path);
        return;
    }
    // Listing needs read permission, creating and removing files needs write, and reaching the
    // files by name needs execute.
    if (access(path, W_OK | X_OK | R_OK) != 0)
        st.problem("%s directory %s is not writable: %s", what, path, strerror(errno));
}

// The program of a hook command line: its first word.
void check_program(check_state &st, const char *what, const char *command)
{
    if (!command[0])
        return;
    // "/opt/hook.sh -v" gives "/opt/hook.sh", which is tested; "hook.sh -v" gives a word without a
    // slash, which is not. An empty command means no hook is set.
    std::string program(command, strcspn(command, " \t"));
    if (program.find('/') == std::string::npos)
        return;   // found through PATH by the shell
    if (access(program.c_str(), X_OK) != 0)
        st.problem("%s %s cannot be executed: %s", what, program.c_str(), strerror(errno));
}

void check_format(check_state &st, const char *what, const char *format)
{
    char out[200];
    time_t now = time(nullptr);
    struct tm tm_value;
    localtime_r(&now, &tm_value);
    // strftime returns 0 when the result does not fit in 200 bytes with its closing 0, and also
    // when the result is empty. An empty format would therefore look invalid, so it is skipped
    // first.
    if (format[0] && strftime(out, sizeof out, format, &tm_value) == 0)
        st.problem("Invalid %s format: %s", what, format);
}

// Every spool directory that is set, queues included.
static std::vector<const char *> spool_directories()
{
    // The pointers are borrowed from the settings and queues and hold only as long as those stay
    // unchanged. Unset directories among the fixed twelve remain as empty strings, which
    // remove_locks_in passes over.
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
    // One byte is kept back for the closing 0, so at most 31 are read. atoi stops at the blank:
    // "1234 title" gives 1234. A file that is empty or cannot be read gives 0, which matches no
    // owner above 0.
    char text[32] = "";
    ssize_t n = fd ? sys_read_full(fd.get(), text, sizeof text - 1) : -1;
    if (n <= 0)
        return 0;
    text[n] = 0;
    return (pid_t)atoi(text);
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
    while (struct dirent *e = readdir(d.get())) {
        size_t n = strlen(e->d_name);
        std::string path = std::string(dir) + "/" + e->d_name;
        // The name must be longer than the suffix: "a.LOCK" is a lock file, a file called just
        // ".LOCK" is not.
        int lock = n > 5 && strcmp(e->d_name + n - 5, ".LOCK") == 0;
        const char *what = nullptr;
        // In this mode temporaries and progress records stay, since they do not tell which process
        // they belong to.
        if (owner > 0) {
            if (!lock || lock_owner(path) != owner)
                continue;
            what = "lock file";
        } else if (lock) {
            what = "stale lock file";
        } else if (strncmp(e->d_name, ".quorad-new.", 12) == 0) {
            // A killed writer's temporary: its file was never published.
            what = "leftover temporary file";
        } else if (strncmp(e->d_name, ".quorad-parts.", 14) == 0 &&
                   access((std::string(dir) + "/" + (e->d_name + 14)).c_str(), F_OK) != 0) {
            // The progress record of a file that was finished or taken away.
            what = "leftover progress record";
        }
        // Ordinary files, and progress records whose file is still there, end here untouched.
        if (!what)
            continue;
        if (lock)
            finish_interrupted_move(path.c_str());   // its record goes with the lock
        // A failed removal is logged and left out of the count, and the scan goes on with the next
        // entry.
        if (sys_unlink(path.c_str()) == 0) {
            removed++;
            if (owner > 0)
                write_log(5, 0, "Removed lock file %s of ended process %i", path.c_str(), (int)owner);
            else
                write_log(5, 0, "Removed %s %s", what, path.c_str());
        } else {
            write_log(3, 0, "Cannot remove %s %s: %s", what, path.c_str(), strerror(errno));
        }
    }
    return removed;
}

void remove_stale_locks(const char *dir)
{
    remove_locks_in(dir, 0);
}

// Keeps a trouble that should be logged but need not stop the start. The format must take exactly
// two strings and end in a newline, because startup_check later splits the collected text into
// lines.
void note_startup_error(const char *format, const char *a, const char *b)
{
    char line[8400];
    snprintf(line, sizeof line, format, a, b);
    append_to_heap_text(&startup_error_text, line, nullptr);
}

// Moves the concatenation storage of every modem from incoming to saved.
void move_concatenation_storage(check_state &st)
{
    const char *incoming = global_settings.incoming, *saved = global_settings.saved;
    // Both directories must be set and usable; otherwise nothing is moved and no problem is
    // counted.
    if (!incoming[0] || !saved[0] || access(incoming, W_OK | X_OK) != 0 || access(saved, W_OK | X_OK) != 0)
        return;
    for (auto &d : device_settings) {
        if (!d.name[0])
            continue;
        // Whole: a directory of at most 4095 characters and a name of at most 31.
        char from[PATH_TEXT + 64], to[PATH_TEXT + 64];
        snprintf(from, sizeof from, "%s/%.31s-concatenated", incoming, d.name);
        snprintf(to, sizeof to, "%s/%.31s-concatenated", saved, d.name);
        struct stat sb;
        if (stat(from, &sb) != 0)
            continue;
        // An empty storage holds nothing worth moving, so it is just deleted.
        if (sb.st_size == 0) {
            if (sys_unlink(from) != 0)
                note_startup_error("Cannot unlink concatenation storage %s: %s\n", from, strerror(errno));
            continue;
        }
        struct stat tb;
        // Storage with data on both sides is not merged or overwritten; it is reported and both
        // files stay. An empty destination is simply replaced.
        if (stat(to, &tb) == 0 && tb.st_size > 0) {
            st.problem("Concatenation storage of %s cannot be moved from incoming to saved directory, "
                       "destination exists and has also some data ",
                       d.name);
            continue;
        }
        std::string data;
        // Write-then-rename into saved; a partial copy never replaces anything.
        if (sys_read_file(from, data, 8u << 20, true) < 0 ||
            replace_file_atomically(to, data.data(), data.size()) < 0) {
            st.problem("Failed to move concatenation storage of %s from incoming to saved directory.",
                       d.name);
            continue;
        }
        // The source goes only after the destination is complete, so an interruption in between
        // leaves two copies and never none. A failure here is noted but does not count as a
        // problem.
        if (sys_unlink(from) != 0)
            note_startup_error("Failed to move concatenation storage, cannot unlink source file "
                               "%s: %s\n",
                               from, strerror(errno));
        write_log(4, 0, "Moved concatenation storage of %s from incoming to saved directory", d.name);
    }
}

}   // namespace

int remove_locks_of_process(pid_t pid)
{
    int removed = 0;
    // The test on pid is essential: remove_locks_in takes 0 or less as the wide clean-up and would
    // remove the locks of every process.
    if (pid > 0)
        for (const char *d : spool_directories())
            removed += remove_locks_in(d, pid);
    return removed;
}

// Returns the problems passed in plus those found here, so 2 earlier ones and 3 new ones give 5.
// The checks do not stop at the first problem, so one attempt to start logs them all.
int startup_check(int problems)
{
    check_state st;
    const global_settings_record &g = global_settings;

    log_config_notes();
    check_dir(st, "Spool (outgoing)", g.outgoing);
    check_dir(st, "Spool (incoming)", g.incoming);
    int queue_count = 0;
    for (auto &q : queues)
        if (q.name[0]) {
            queue_count++;
            // The temporary string lives until the call has returned, so check_dir can use its
            // text.
            check_dir(st, (std::string("Queue ") + q.name).c_str(), q.directory);
        }
    // The checked directory is examined only when no queue is configured.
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

    check_program(st, "Eventhandler", g.eventhandler);
    check_program(st, "Checkhandler", g.checkhandler);
    check_program(st, "Alarmhandler", g.alarmhandler);
    check_program(st, "Regular run", g.regular_run);
    check_program(st, "Start script", g.start);
    // Unlike the hooks, the shell is tested as it stands, so an empty setting is a problem too.
    if (access(g.shell, X_OK) != 0)
        st.problem("Shell %s cannot be executed: %s", g.shell, strerror(errno));

    check_format(st, "datetime", g.datetime);
    check_format(st, "logtime", g.logtime_format);
    check_format(st, "date_filename", g.date_filename_format);

    // Zero is accepted for the three purge settings; only negative values are refused.
    if (g.ic_purge_hours < 0)
        st.problem("Invalid value for ic_purge_hours (%i).", g.ic_purge_hours);
    if (g.ic_purge_minutes < 0)
        st.problem("Invalid value for ic_purge_minutes (%i).", g.ic_purge_minutes);
    if (g.ic_purge_interval < 0)
        st.problem("Invalid value for ic_purge_interval (%i).", g.ic_purge_interval);

    int devices = 0;
    for (auto &d : device_settings) {
        if (!d.name[0])
            continue;
        devices++;
        // check_device_settings has already logged its problems, so only their number is added
        // here.
        st.major += check_device_settings(d);
        check_program(st, "Eventhandler", d.eventhandler);
        check_program(st, "USSD eventhandler", d.eventhandler_ussd);
        check_program(st, "Regular run", d.regular_run);
        check_program(st, "Regular run post run", d.regular_run_post_run);
        // The list of a device ends at its first empty slot or after four entries. A name must
        // match a configured queue exactly, upper and lower case included.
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

    // With problems found so far the spool is left as it is, because the directories may be wrong
    // or unusable.
    if (st.major == 0) {
        // A lock left by a crash in a target directory would block every later
        // move of a file of that name, so every spool directory is cleaned.
        for (const char *d : spool_directories())
            remove_stale_locks(d);
        move_concatenation_storage(st);
    }

    if (g.infofile[0]) {
        // A file already there is left alone; it only has to be writable.
        unique_fd fd(sys_open(g.infofile, O_WRONLY | O_CREAT | O_EXCL, 0644));
        if (fd) {
            fd.reset();
            // The order of the two tests keeps errno right for the message: it comes from the open
            // when that failed for another reason, and from access when an existing file is not
            // writable.
            sys_unlink_quietly(g.infofile);
        } else if (errno != EEXIST || access(g.infofile, W_OK) != 0) {
            st.problem("Infofile %s cannot be created: %s", g.infofile, strerror(errno));
        }
    }

    // This comes after the storage move so that the notes made there are included.
    if (startup_error_text) {
        write_log(3, 0, "There were problems at start-up:");
        std::string all = startup_error_text;
        size_t start = 0;
        // "a\nb\n" gives the lines "a" and "b", then start is 4, the size, and the loop ends.
        // Empty lines are skipped, and a last line without a newline is logged before the break.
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

    // The details went to the log, so whoever starts the program by hand is pointed there.
    if (st.major > 0)
        fprintf(stderr, "Cannot start. See the log file for details.\n");
    return problems + st.major;
}
