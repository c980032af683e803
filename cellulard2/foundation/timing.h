// Time, sleeps that wake on the signal flags, date formatting and random numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Microseconds on the monotonic clock, for every wait, interval and time-out:
// setting the wall clock moves no deadline. Far from 0, so that a time of 0
// ("never") is always long past. Time stamps use the wall clock.
int64_t time_usec();
// time_usec() in seconds.
time_t mono_seconds();
// 1 as soon as terminate is set, else 0 after the full time.
int sleep_seconds(int seconds);
// Sleeps until an absolute time_usec(); 1 when terminate is set.
int sleep_until_usec(int64_t until);
// A stop request lets work that must not be cut short (the rest of a message
// under way, the answer to a part) go on for STOP_GRACE_MS after it was first
// seen, so the whole stop stays well inside a supervisor's patience.
// The stop string comes last and may use what is left of the ten seconds a
// stop may take, whatever the work before it used of the grace.
enum { STOP_GRACE_MS = 6000, STOP_STRING_GRACE_MS = 9000 };
// Nests: while held, stop_due() waits for the grace to pass.
void hold_stop(int on);
// The grace in force; returns the one it replaces.
int set_stop_grace(int ms);
// Holds the stop for its own life, with at least grace_ms of grace.
class stop_hold_guard {
public:
    explicit stop_hold_guard(int grace_ms = STOP_GRACE_MS) : saved_(set_stop_grace(grace_ms))
    {
        if (saved_ > grace_ms)
            set_stop_grace(saved_);
        hold_stop(1);
    }
    ~stop_hold_guard()
    {
        hold_stop(0);
        set_stop_grace(saved_);
    }
    stop_hold_guard(const stop_hold_guard &) = delete;
    stop_hold_guard &operator=(const stop_hold_guard &) = delete;

private:
    int saved_;
};
// 1 when the process must stop now: terminate is set and nothing holds the
// stop, or the grace is over.
int stop_due();
// Milliseconds of grace left while a stop is pending and held; -1 otherwise.
int stop_grace_left_ms();
// Idle sleep with a timed callback (last_run in mono_seconds()); 0 as soon as a callback returns 0, else 1.
int sleep_with_regular_run(int seconds, int (*callback)(time_t *), time_t *last_run, int interval);
// Seconds since the epoch of a local date "yy-mm-dd" and time "hh:mm:ss"; -1
// when unusable. A year below pivot is 20yy, else 19yy (100: always 20yy).
time_t local_stamp_time(const char *date, const char *time_text, int pivot);
// date "yy-mm-dd" and time "hh:mm:ss" or null (now); format null: the datetime setting.
void make_datetime_string(char *out, size_t size, const char *date, const char *time_text,
                          const char *format);
void format_duration(char *out, size_t size, long seconds);
// 1..n.
int random_number(int n);
