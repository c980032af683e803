#include "foundation/timing.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/text.h"

static int64_t clock_usec(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

int64_t time_usec()
{
    return clock_usec(CLOCK_MONOTONIC) + 1000000000LL * 1000000;
}

time_t mono_seconds()
{
    return (time_t)(time_usec() / 1000000);
}

static int stop_holds = 0;
static int stop_grace_ms = STOP_GRACE_MS;
static int64_t stop_seen_usec = 0;

int set_stop_grace(int ms)
{
    int old = stop_grace_ms;
    stop_grace_ms = ms;
    return old;
}

void hold_stop(int on)
{
    stop_holds += on ? 1 : -1;
    if (stop_holds < 0)
        stop_holds = 0;
}

int stop_grace_left_ms()
{
    if (!terminate || stop_holds == 0)
        return -1;
    if (stop_seen_usec == 0)
        stop_seen_usec = time_usec();
    int64_t left = stop_seen_usec + stop_grace_ms * 1000LL - time_usec();
    return left > 0 ? (int)(left / 1000) : 0;
}

int stop_due()
{
    if (!terminate)
        return 0;
    if (stop_seen_usec == 0)
        stop_seen_usec = time_usec();
    return stop_holds == 0 || stop_grace_left_ms() == 0;
}

int sleep_seconds(int seconds)
{
    for (int i = 0; i < seconds; i++) {
        if (terminate)
            return 1;
        int64_t until = time_usec() + 1000000;
        while (!terminate && time_usec() < until)
            sys_nap_usec(until - time_usec());
    }
    return terminate ? 1 : 0;
}

int sleep_until_usec(int64_t until)
{
    while (!terminate) {
        int64_t left = until - time_usec();
        if (left <= 0)
            return 0;
        sys_nap_usec(left < 10000 ? left : 10000);
    }
    return 1;
}

// Sleeps until an absolute time in seconds resolution; 1 when woken by a flag.
static int idle_until(int64_t until)
{
    while (!terminate && !sigcont_received) {
        int64_t left = until - time_usec();
        if (left <= 0)
            return 0;
        sys_nap_usec(left < 100000 ? left : 100000);
    }
    return 1;
}

int sleep_with_regular_run(int seconds, int (*callback)(time_t *), time_t *last_run, int interval)
{
    if (terminate || sigcont_received || seconds <= 0)
        return 1;
    int64_t end = time_usec() + (int64_t)seconds * 1000000;
    if (callback && last_run && interval > 0 && *last_run > 0) {
        for (;;) {
            int64_t due = ((int64_t)*last_run + interval) * 1000000;
            if (due >= end)
                break;
            if (idle_until(due))
                break;
            time_t before = *last_run;
            if (!callback(last_run))
                return 0;
            if (*last_run <= before)   // a callback that does not move the time ends the series
                break;
        }
    }
    idle_until(end);
    if (terminate)
        return 1;
    if (callback && last_run && !callback(last_run))
        return 0;
    return 1;
}

static void replace_all(std::string &text, const char *word, const std::string &with)
{
    size_t at;
    while ((at = text.find(word)) != std::string::npos)
        text.replace(at, strlen(word), with);
}

time_t local_stamp_time(const char *date, const char *time_text, int pivot)
{
    struct tm given = {};
    if (sscanf(date, "%d-%d-%d", &given.tm_year, &given.tm_mon, &given.tm_mday) != 3 ||
        sscanf(time_text, "%d:%d:%d", &given.tm_hour, &given.tm_min, &given.tm_sec) != 3)
        return -1;
    given.tm_year += given.tm_year < pivot ? 100 : 0;
    given.tm_mon -= 1;
    given.tm_isdst = -1;
    return mktime(&given);
}

void make_datetime_string(char *out, size_t size, const char *date, const char *time_text, const char *format)
{
    if (!format || !format[0])
        format = global_settings.datetime[0] ? global_settings.datetime : "%y-%m-%d %H:%M:%S";
    int64_t now_us = clock_usec(CLOCK_REALTIME);
    time_t when = (time_t)(now_us / 1000000);
    struct tm tm_value;
    localtime_r(&when, &tm_value);
    if (date && time_text && date[0] && time_text[0]) {
        // Formatted dates read 70-99 as the 1900s, as they always have.
        time_t t = local_stamp_time(date, time_text, 70);
        if (t != (time_t)-1)
            localtime_r(&t, &tm_value);
    }
    char buffer[512];
    if (strftime(buffer, sizeof buffer, format, &tm_value) == 0)
        buffer[0] = 0;
    std::string text = buffer;
    if (text.find("time") != std::string::npos) {
        char us[16], ms[16];
        snprintf(us, sizeof us, "%06d", (int)(now_us % 1000000));
        snprintf(ms, sizeof ms, "%03d", (int)(now_us % 1000000 / 1000));
        replace_all(text, "timeus", us);
        replace_all(text, "timems", ms);
    }
    copy_text(out, size, text.c_str());
}

void format_duration(char *out, size_t size, long seconds)
{
    if (seconds < 0)
        seconds = 0;
    long minutes = seconds / 60;
    if (seconds < 3600)
        snprintf(out, size, "%li min", minutes);
    else if (seconds < 86400)
        snprintf(out, size, "%li hours %li min", minutes / 60, minutes % 60);
    else
        snprintf(out, size, "%li days %li hours %li min", seconds / 86400, seconds % 86400 / 3600,
                 seconds % 3600 / 60);
}

int random_number(int n)
{
    if (n <= 0)
        return 1;
    srand((unsigned)(time(nullptr) * getpid()));
    return 1 + (int)((double)n * (rand() / (RAND_MAX + 1.0)));
}
