// Suspend file and configuration refresh.
#include "spooler/handler/suspend.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/stats.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "modem/modem.h"
#include "spooler/handler/handler_startup.h"
#include "spooler/handler/regular_run.h"
#include "spooler/state/handler_state.h"

namespace {

// Modification time (ns) of the suspend file at its last reading; 0: read it next time.
int64_t suspend_file_mtime = 0;
// The last complaint about the file and the file's time then, so that it is
// logged once, not once per pass.
std::string suspend_complaint;
int64_t complaint_mtime = 0;

void complain_once(int level, const std::string &text, int64_t mtime = 0)
{
    if (text == suspend_complaint && mtime == complaint_mtime)
        return;
    suspend_complaint = text;
    complaint_mtime = mtime;
    write_log(level, 0, "%s", text.c_str());
}

int64_t mtime_ns(const struct stat &st)
{
    // Nanoseconds: a rewrite within the second of the last reading is still seen.
    return (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
}

void make_prefix(const char *name, char *prefix, size_t size)
{
    snprintf(prefix, size, "%s:", name);
}

// One-second steps; 0 when terminate was set, 1 after the wait or on SIGUSR2.
int suspend_wait(int seconds)
{
    for (int i = 0; i < seconds; i++) {
        if (terminate)
            return 0;
        if (sigusr2_received)
            return 1;
        int64_t until = time_usec() + 1000000;
        while (!terminate && !sigusr2_received && time_usec() < until) {
            // A signal cuts the nap short, so the flags are seen at once.
            sys_nap_usec(until - time_usec());
        }
    }
    return terminate ? 0 : 1;
}

// Waits until terminate or SIGUSR2. A signal cuts a nap short; naps of a second
// bound the delay when it lands just before one.
void refresh_wait()
{
    while (!terminate && !sigusr2_received) {
        sys_nap_usec(1000000);
    }
}

// The modem's settings read again; returns the call's result (2).
int refresh_configuration(int result)
{
    device_settings_record &dev = current_device();
    if (!terminate)
        write_log(5, 0, "Refreshing configuration.");
    for (;;) {
        sigusr2_received = 0;
        if (terminate)
            break;
        int errors = reread_device_config();
        forget_modem_link_state();   // learned under the settings just reset
        if (errors == 0)
            break;
        device_stats[process_id].status = 't';
        write_log(2, 0, "There was %i errors while trying to refresh the configuration.", errors);
        write_log(2, 0, "Fix errors and send me a signal USR2 to retry. My PID is %i.", (int)getpid());
        refresh_wait();
    }
    sigusr2_received = 1;
    device_stats[process_id].status = 'i';
    if (terminate)
        return result;
    handler_state_from_settings(dev);
    // The receive path's buffer must fit the method (and incoming) read now.
    handler_state.receive_buffer_missing = dev.incoming && !ensure_check_memory_buffer();
    if (handler_state.receive_buffer_missing)
        write_log(2, 0, "Receiving stays off until the handler restarts.");
    write_log(5, 0, "Configuration refreshed.");
    settle_handler_settings();
    log_handler_settings(1);
    return result;
}

}   // namespace

int suspend_line_matches(const char *line, const char *name)
{
    char prefix[33];
    make_prefix(name, prefix, sizeof prefix);
    if (strncmp(line, prefix, strlen(prefix)) == 0 || strncmp(line, "ALL:", 4) == 0)
        return 1;
    const char *star = strstr(line, "*:");
    if (!star)
        return 0;
    size_t before = (size_t)(star - line);
    return before <= strlen(prefix) && strncmp(line, prefix, before) == 0;
}

int scan_suspend_file(const char *path, const char *name, suspend_scan &scan)
{
    scan.suspends = 0;
    scan.names_known = 1;
    scan.reason[0] = 0;
    unique_file f(sys_open_stream_checked(path));
    if (!f)
        return 0;
    int lines = 0, known = 0;
    char line[4096];
    while (fgets(line, sizeof line, f.get())) {
        if (ftell(f.get()) > 65536) {
            errno = EFBIG;   // no list of modems is that long
            return 0;
        }
        remove_control_chars(line);
        trim_spaces(line);
        if (!line[0])
            continue;
        lines++;
        for (const device_settings_record &d : device_settings)
            if (d.name[0] && suspend_line_matches(line, d.name))
                known = 1;
        if (suspend_line_matches(line, name)) {
            const char *colon = strchr(line, ':');
            copy_text(scan.reason, sizeof scan.reason, colon ? colon + 1 : "");
            trim_spaces(scan.reason);
            scan.suspends = 1;
            break;
        }
    }
    if (ferror(f.get())) {
        int err = errno;
        // A file read only in part (a directory, an I/O error) says nothing.
        scan.suspends = 0;
        errno = err;
        return 0;
    }
    scan.names_known = known || lines == 0;
    return 1;
}

int check_suspend(int started)
{
    device_settings_record &dev = current_device();
    const char *path = global_settings.suspend;
    int result = 1;
    if (sigusr2_received || !path[0])
        return 1;

    struct stat st;
    if (sys_stat(path, &st) != 0) {
        suspend_file_mtime = 0;
        suspend_complaint.clear();
        return 1;
    }
    if (mtime_ns(st) == suspend_file_mtime)
        return 1;
    suspend_file_mtime = mtime_ns(st);
    int was_open = modem_handle >= 0;
    int suspended = 0;

    for (;;) {
        suspend_scan scan;
        int err = scan_suspend_file(path, dev.name, scan) ? 0 : errno;
        if (err && err != ENOENT) {   // a file taken away names nobody
            // No suspending line there: a suspend ends, none begins. Said once per change of the file.
            complain_once(3, std::string("Cannot read the suspend file ") + path + ": " + strerror(err),
                          sys_stat(path, &st) == 0 ? mtime_ns(st) : 0);
            suspend_file_mtime = 0;   // read again next time: a chmod does not change the time
        } else if (!scan.names_known) {
            complain_once(4, std::string("The suspend file ") + path + " names no known modem");
        } else {
            suspend_complaint.clear();
        }

        if (scan.suspends && !suspended) {
            if (started)
                send_stopstring();
            close_modem(1);
            write_log(5, 0, "Suspend started. %s", scan.reason);
            suspended = 1;
        }

        if (suspended && (!scan.suspends || sigusr2_received)) {
            write_log(5, 0, sigusr2_received ? "Suspend break." : "Suspend ended.");
            suspended = 0;
            result = 2;
            suspend_file_mtime = 0;
            if (!sigusr2_received && handler_state.random_start == 0)
                handler_state.random_start = 1;
            if (dev.read_identity_after_suspend)
                forget_modem_identity();
            if (dev.read_configuration_after_suspend) {
                result = refresh_configuration(result);
                if (terminate)
                    return result;
            }
            if (was_open && ensure_modem_open() && started && !send_startstring())
                return 0;
        }
        if (!suspended)
            return result;

        int seconds = global_settings.delaytime;
        if (seconds < 1)
            seconds = 1;
        if (seconds > 10)
            seconds = 10;
        if (!suspend_wait(seconds))
            return 0;
    }
}
