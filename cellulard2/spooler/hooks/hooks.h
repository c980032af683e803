// Hooks: the command line of every external program the engine runs, the
// failure counting and administrator alerts of the alerting kinds, and the
// signalling of the modem handlers. Every inserted file name, header text and
// modem value is quoted with shell_quote, so it never reaches the shell as code;
// the program and start_args are the operator's configured shell text, as written.
#pragma once

#include <string>

enum { HOOK_LINE_MAX = 8223, USSD_LINE_MAX = 1023 };

// -1 at process start, 0 after a success, n after n failures in a row of
// which the first was alerted.
extern int hook_failure_count;
// Longest wait, in seconds, of the main process for a handler to take its
// earlier alert request (61; tests shorten it).
extern int alert_delivery_wait;

// Command lines; an empty result means the line would pass its limit and the
// hook must not run (a cut line could run something else).
// "program EVENT 'file' 'message_id'" (a trailing blank when there is no id).
std::string eventhandler_command(const char *program, const char *event, const char *file,
                                 const char *message_id);
// Main process: "program FAILED 'file'".
std::string failed_event_command(const char *program, const char *file);
std::string checkhandler_command(const char *program, const char *path);
std::string regular_run_command(const char *program, const char *word, const char *statfile,
                                const char *modem_name);
std::string ussd_handler_command(const char *program, const char *temp_file, const char *modem_name,
                                 const char *charset, const char *ussd_command);
// "program start_args": start_args goes in unquoted, as configured (the blank also when empty).
std::string start_script_command(const char *program, const char *start_args);

// Runs the line with run_external; for the alerting kinds ("eventhandler",
// "regular_run (modem)", "regular_run_post_run (modem)",
// "regular_run (mainprocess)") counts failures and alerts the administrator.
int run_hook_with_alert(const char *command, const char *kind);
// How a modem handler sends the alert to its administrator (send_admin_message,
// which the handler registers as it starts).
void set_admin_message_sender(void (*send)(int *quick, const char *text));

// Modem handler event: file (or copy with eventhandler_use_copy), event word,
// message id or none. Skipped when no event handler is configured.
void run_eventhandler(const char *file, const char *copy, const char *event, const char *message_id);

// What a check handler's exit status says about the file it checked; any other
// status counts as a failed check.
enum {
    CHECKHANDLER_ACCEPTED = 0,   // send it
    CHECKHANDLER_REJECTED = 1,   // refuse it to the failed directory
    CHECKHANDLER_SPOOLED = 2,    // the handler spooled it itself: delete it
};

// CHECKHANDLER_ACCEPTED when no check handler is set, else run_external's result.
int run_checkhandler(const char *path);

// Sends sig to every modem handler the main process holds.
void signal_modem_handlers(int sig);
