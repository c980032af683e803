#include "foundation/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "foundation/process.h"
#include "foundation/run.h"
#include "foundation/settings.h"
#include "foundation/stats.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "foundation/timing.h"

char shared_text[1024];
int log_level = -1;

enum { LOG_LINE_MAX = 16383, TROUBLE_BUFFER_MAX = 256 * 1024 };

static std::mutex log_mutex;   // the status threads of the main process may log too
static int log_fd = -1;
static int log_to_syslog = 1;
static int trouble_fd = -1;
static std::string trouble_buffer;
static int step_troubled = 0;

// The main process forks while its status threads may hold the log lock; the
// child must not inherit it locked.
static void lock_before_fork()
{
    log_mutex.lock();
}
static void unlock_after_fork()
{
    log_mutex.unlock();
}
static const int fork_guard_installed =
    pthread_atfork(lock_before_fork, unlock_after_fork, unlock_after_fork);

static int smart_logging_active()
{
    return global_settings.smart_logging;
}

int log_wanted(int level)
{
    return log_level < 0 || level <= log_level || smart_logging_active();
}

static void format_time(char *out, size_t size)
{
    const char *format =
        global_settings.logtime_format[0] ? global_settings.logtime_format : "%Y-%m-%d %H:%M:%S";
    make_datetime_string(out, size, nullptr, nullptr, format);
}

static std::string make_line(int level, const char *text)
{
    char when[128];
    format_time(when, sizeof when);
    std::string line = when;
    line += ',';
    line += std::to_string(level);
    line += ", ";
    line += process_title;
    line += ": ";
    line += text;
    line += '\n';
    return line;
}

void write_log_text(int level, int trouble, const char *text)
{
    char line_text[LOG_LINE_MAX + 1];
    copy_text(line_text, sizeof line_text, text ? text : "");
    size_t n = strlen(line_text);
    while (n > 0 && line_text[n - 1] == '\r')
        line_text[--n] = 0;

    std::lock_guard<std::mutex> lock(log_mutex);
    int smart = smart_logging_active();
    if (trouble && smart) {
        if (!step_troubled && in_modem_handler())
            device_stats[process_id].status = 't';
        step_troubled = 1;
    }

    if (log_level < 0 || level <= log_level) {
        if (log_to_syslog) {
            if (process_id == PROCESS_MAIN)
                syslog(level, "MAINPROCESS: %s", line_text);
            else
                syslog(level, "%s: %s", process_title, line_text);
        } else if (log_fd >= 0) {
            std::string line = make_line(level, line_text);
            // A log that cannot be written has nowhere to report it.
            (void)sys_write_full(log_fd, line.data(), line.size());
        }
    }

    if (smart && trouble_fd >= 0 && trouble_buffer.size() < TROUBLE_BUFFER_MAX) {
        if (trouble == 1) {
            std::string marked = "Trouble: ";
            marked += line_text;
            trouble_buffer += make_line(level, marked.c_str());
        } else {
            trouble_buffer += make_line(level, line_text);
        }
    }
}

void write_log(int level, int trouble, const char *format, ...)
{
    char text[LOG_LINE_MAX + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    write_log_text(level, trouble, text);
}

char *format_shared_text(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(shared_text, sizeof shared_text, format, args);
    va_end(args);
    return shared_text;
}

int log_step_troubled()
{
    std::lock_guard<std::mutex> lock(log_mutex);
    return step_troubled;
}

void flush_trouble_log()
{
    std::lock_guard<std::mutex> lock(log_mutex);
    if (step_troubled && trouble_fd >= 0 && !trouble_buffer.empty()) {
        if (trouble_buffer.size() >= TROUBLE_BUFFER_MAX)
            trouble_buffer += "(lines of this step dropped: buffer full)\n";
        (void)sys_write_full(trouble_fd, trouble_buffer.data(), trouble_buffer.size());
    }
    step_troubled = 0;
    trouble_buffer.clear();
}

void alarm_text(int severity, const char *text)
{
    if (!global_settings.alarmhandler[0] || severity > global_settings.alarmlevel)
        return;
    char when[128];
    format_time(when, sizeof when);
    char alarm[1024];
    copy_text(alarm, sizeof alarm, text ? text : "");
    // The title and the text (file names, modem answers) are quoted as one word each.
    std::string command = global_settings.alarmhandler;
    command += " ALARM ";
    command += when;
    command += ' ';
    command += std::to_string(severity);
    command += ' ';
    command += shell_quote(process_title);
    command += ' ';
    command += shell_quote(alarm);
    if (command.size() > 5119)
        return void(write_log(3, 0, "Alarm line too long, alarm handler not run: %.200s", alarm));
    run_external(command.c_str(), "alarmhandler");
}

const char *log_alarm(int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(shared_text, sizeof shared_text, format, args);
    va_end(args);
    write_log_text(level, 1, shared_text);
    alarm_text(level, shared_text);
    return shared_text;
}

int open_log(const char *name, int facility, int level)
{
    close_log();
    std::lock_guard<std::mutex> lock(log_mutex);
    log_level = level;
    if (!name || !name[0] || strcmp(name, "syslog") == 0 || strcmp(name, "0") == 0) {
        openlog("quorad", LOG_CONS, facility);
        log_to_syslog = 1;
        return -1;
    }
    log_to_syslog = 0;
    if (strcmp(name, "1") == 0 || strcmp(name, "2") == 0) {
        log_fd = sys_dup(name[0] == '1' ? 1 : 2);
        if (log_fd < 0) {
            fprintf(stderr, "Cannot duplicate logfile handle\n");
            exit(1);
        }
        return log_fd;
    }
    log_fd = sys_open_append_own(name, 0640);
    if (log_fd < 0) {
        fprintf(stderr, "Cannot open logfile\n%s\n", sys_error());
        exit(1);
    }
    if (global_settings.smart_logging) {
        std::string trouble_name = std::string(name) + ".trouble";
        trouble_fd = sys_open_append_own(trouble_name.c_str(), 0640);
        if (trouble_fd < 0)
            fprintf(stderr, "Cannot open trouble log %s: %s\n", trouble_name.c_str(), sys_error());
    }
    return log_fd;
}

void close_log()
{
    std::lock_guard<std::mutex> lock(log_mutex);
    if (log_to_syslog)
        closelog();
    if (log_fd >= 0)
        (void)sys_close(log_fd);
    if (trouble_fd >= 0)
        (void)sys_close(trouble_fd);
    log_fd = -1;
    trouble_fd = -1;
    log_to_syslog = 1;
    trouble_buffer.clear();
    trouble_buffer.shrink_to_fit();
    step_troubled = 0;
}
