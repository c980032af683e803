// Logging and alarms: one line per call to syslog, a file, standard output or
// standard error, with smart logging (troubled work steps copied to a trouble
// file) and the alarm hook. Levels are syslog numbers (2 critical .. 7 debug).
#pragma once

#include <cstdarg>

// The process's text buffer for a message that goes to the log and the alarm hook.
extern char shared_text[1024];

// Current log level (-1 passes every level); set by open_log.
extern int log_level;

// 1 when a line of this level goes somewhere: the log, or the step's lines kept
// for smart logging. Lets a caller skip building a text nobody takes.
int log_wanted(int level);

void write_log(int level, int trouble, const char *format, ...) __attribute__((format(printf, 3, 4)));
void write_log_text(int level, int trouble, const char *text);
char *format_shared_text(const char *format, ...) __attribute__((format(printf, 1, 2)));

// 1 when the current work step has logged a trouble line.
int log_step_troubled();
// Ends one work step of smart logging.
void flush_trouble_log();

// Runs "<alarmhandler> ALARM <time> <severity> '<title>' '<text>'" when severity <= alarmlevel;
// title and text are shell-quoted (the text carries file names and modem answers).
void alarm_text(int severity, const char *text);

// Formats into shared_text, logs it as a trouble line of level and raises an alarm
// of the same severity; returns shared_text, which callers may still quote.
const char *log_alarm(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Name: empty, "syslog", "0" system log; "1" stdout; "2" stderr; else a file, with
// the smart-logging trouble file "<name>.trouble" beside it.
// Exits 1 when the log cannot be opened. Returns the log descriptor (-1: syslog).
int open_log(const char *name, int facility, int level);
void close_log();
