#include "spooler/hooks/hooks.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/run.h"
#include "foundation/settings.h"
#include "foundation/shared_request.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "foundation/timing.h"

int hook_failure_count = -1;

// Leaves its blank on the line but no argument.
static const char no_argument[] = "";

// The program, then word as it stands (when given), then each argument
// quoted, each after one blank; empty when longer than max.
static std::string hook_line(size_t max, const char *program, const char *word,
                             std::initializer_list<const char *> arguments)
{
    std::string line = program;
    if (word) {
        line += ' ';
        line += word;
    }
    for (const char *argument : arguments) {
        line += ' ';
        if (argument != no_argument)
            line += shell_quote(argument);
    }
    if (line.size() > max)
        line.clear();
    return line;
}

std::string eventhandler_command(const char *program, const char *event, const char *file,
                                 const char *message_id)
{
    // An empty id leaves the trailing blank: the hook gets three arguments.
    return hook_line(HOOK_LINE_MAX, program, nullptr,
                     {event, file, message_id && message_id[0] ? message_id : no_argument});
}

std::string failed_event_command(const char *program, const char *file)
{
    return hook_line(HOOK_LINE_MAX, program, "FAILED", {file});
}

std::string checkhandler_command(const char *program, const char *path)
{
    return hook_line(HOOK_LINE_MAX, program, nullptr, {path});
}

std::string regular_run_command(const char *program, const char *word, const char *statfile,
                                const char *modem_name)
{
    return hook_line(HOOK_LINE_MAX, program, nullptr, {word, statfile, modem_name});
}

std::string ussd_handler_command(const char *program, const char *temp_file, const char *modem_name,
                                 const char *charset, const char *ussd_command)
{
    return hook_line(USSD_LINE_MAX, program, "USSD", {temp_file, modem_name, charset, ussd_command});
}

std::string start_script_command(const char *program, const char *start_args)
{
    // start_args is the operator's own shell text: it goes in as written.
    return hook_line(HOOK_LINE_MAX, program, start_args ? start_args : "", {});
}

static int alerting_kind(const char *kind)
{
    return strcmp(kind, "eventhandler") == 0 || strcmp(kind, "regular_run (modem)") == 0 ||
           strcmp(kind, "regular_run_post_run (modem)") == 0 ||
           strcmp(kind, "regular_run (mainprocess)") == 0;
}

int alert_delivery_wait = 61;

// The modem handler's administrative message, registered by the handler.
static void (*admin_message_sender)(int *quick, const char *text) = nullptr;

void set_admin_message_sender(void (*send)(int *quick, const char *text))
{
    admin_message_sender = send;
}

// Main process without a recipient: hand the alert to the modem handler named
// by adminmessage_device through the shared buffer. 0 when undelivered. The
// wait for a handler to take an earlier request is bounded and ends as soon
// as the buffer is free; a request that no handler took is waited for and
// logged once, not again at every later failure.
static int request_admin_alert(const char *alert)
{
    static int waited_out = 0;   // the request in the buffer outlived a whole wait
    const char *device = global_settings.adminmessage_device;
    char request[SHARED_REQUEST_SIZE];
    snprintf(request, sizeof request, "%s Quo3: mainprocess, %s", device, alert);
    if (shared_request_place(request)) {
        waited_out = 0;
        signal_modem_handlers(SIGCONT);
        return 1;
    }
    if (waited_out) {
        write_log(7, 0, "Alert not handed to %s, its earlier request is still waiting", device);
        return 0;
    }
    const int64_t step = 100000;   // microseconds between looks at the buffer
    int64_t start = time_usec();
    int64_t next_signal = start;
    while (!terminate && time_usec() - start < alert_delivery_wait * 1000000LL) {
        if (time_usec() >= next_signal) {
            signal_modem_handlers(SIGCONT);
            next_signal += 5 * 1000000LL;
        }
        sleep_until_usec(time_usec() + step);
        if (shared_request_place(request)) {
            signal_modem_handlers(SIGCONT);
            return 1;
        }
    }
    if (terminate)
        return 0;
    write_log(6, 1, "Timeout while trying to deliver alert to %s", device);
    waited_out = 1;
    return 0;
}

int run_hook_with_alert(const char *command, const char *kind)
{
    int status = run_external(command, kind);
    if (!alerting_kind(kind))
        return status;
    if (status == 0) {
        hook_failure_count = 0;
        return 0;
    }
    // An alerting kind and a status: at most 53 characters, whole in every text below.
    char alert[64];
    snprintf(alert, sizeof alert, "problem with %s, result %i", kind, status);
    if (hook_failure_count >= 1) {
        hook_failure_count++;
        write_log(6, 1, "ALERT (continues, %i): %s", hook_failure_count, alert);
        return status;
    }
    write_log(3, 1, "ALERT: %s", alert);
    const char *recipient = "";
    if (in_modem_handler()) {
        recipient = device_settings[process_id].admin_to[0] ? device_settings[process_id].admin_to
                                                            : global_settings.admin_to;
    }
    int delivered = 1;
    if (recipient[0] && admin_message_sender) {
        char text[256];
        snprintf(text, sizeof text, "Quorad3: %.31s, %s", device_settings[process_id].name, alert);
        int quick = 0;   // its own flag: the loop's must not be touched
        admin_message_sender(&quick, text);
    } else if (process_id == PROCESS_MAIN && global_settings.adminmessage_device[0]) {
        delivered = request_admin_alert(alert);
    }
    hook_failure_count = delivered ? 1 : -1;
    return status;
}

void run_eventhandler(const char *file, const char *copy, const char *event, const char *message_id)
{
    const char *program = global_settings.eventhandler;
    if (in_modem_handler() && device_settings[process_id].eventhandler[0])
        program = device_settings[process_id].eventhandler;
    if (!program[0])
        return;
    const char *target = file;
    if (copy && copy[0] && global_settings.eventhandler_use_copy)
        target = copy;
    std::string line = eventhandler_command(program, event, target, message_id);
    if (line.empty()) {
        write_log(3, 1, "Command line too long, eventhandler not run for %s", target);
        return;
    }
    run_hook_with_alert(line.c_str(), "eventhandler");
}

int run_checkhandler(const char *path)
{
    if (!global_settings.checkhandler[0])
        return CHECKHANDLER_ACCEPTED;
    std::string line = checkhandler_command(global_settings.checkhandler, path);
    if (line.empty()) {
        write_log(3, 1, "Command line too long, checkhandler not run for %s", path);
        return RUN_NOT_RUN;
    }
    return run_external(line.c_str(), "checkhandler");
}

void signal_modem_handlers(int sig)
{
    for (int i = 0; i < 4; i++)
        if (modem_handler_pid[i] > 0)
            sys_kill_quietly(modem_handler_pid[i], sig);
}
