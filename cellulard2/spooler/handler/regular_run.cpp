// Per-modem regular run and start and stop strings.
#include "spooler/handler/regular_run.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "modem/modem.h"
#include "spooler/hooks/hooks.h"
#include "spooler/handler/modem_commands.h"
#include "spooler/receive/routed_messages.h"

namespace {

const size_t max_cmdfile_line = 4095;
const size_t max_cmdfile = 64 * 1024;

void run_regular_program(const char *program, const char *word, const char *label,
                         const char *returned_prefix)
{
    device_settings_record &dev = current_device();
    if (!dev.regular_run_keep_open)
        close_modem(1);   // the program may use the modem itself
    std::string line = regular_run_command(program, word, dev.regular_run_statfile, dev.name);
    if (line.empty()) {
        write_log(3, 0, "Regular_run %s %s: command line too long, not run", program, word);
        return;
    }
    int status = run_hook_with_alert(line.c_str(), label);
    if (status != 0) {
        format_shared_text("%s %s %s returned %i", returned_prefix, program, word, status);
        write_log_text(3, 0, shared_text);
        alarm_text(3, shared_text);
    }
}

// Sends the commands of the command file. Commands not sent because the port
// failed stay in the file for the next run; a fully handled file is deleted.
int run_command_file(const char *path, int *count)
{
    // A link, a FIFO, a device or an endless file is skipped like a missing one.
    std::string text;
    if (sys_read_file(path, text, max_cmdfile) < 0)
        return 1;
    std::vector<std::string> lines;
    for (size_t at = 0, end; at < text.size(); at = end) {
        end = std::min(text.find('\n', at), text.size() - 1) + 1;
        lines.push_back(text.substr(at, end - at));
    }

    int result = 1;
    size_t unsent = lines.size();
    for (size_t i = 0; i < lines.size(); i++) {
        std::string command = lines[i];
        if (command.size() > max_cmdfile_line)
            command.resize(max_cmdfile_line);
        while (!command.empty() && (command.back() == '\n' || command.back() == '\r'))
            command.pop_back();
        if (command.empty() || command[0] == '#')
            continue;
        if (!cmd_to_modem(command.c_str(), ++*count)) {
            result = 0;
            unsent = i;
            break;
        }
    }

    if (unsent >= lines.size()) {
        if (sys_unlink(path) != 0 && errno != ENOENT)
            write_log(3, 0, "Cannot delete regular_run_cmdfile %s: %s", path, strerror(errno));
        return result;
    }
    std::string rest;
    for (size_t i = unsent; i < lines.size(); i++) {
        rest += lines[i];
        if (rest.back() != '\n')
            rest += '\n';
    }
    if (replace_file_atomically(path, rest.data(), rest.size()) == 0)
        write_log(4, 0, "Kept %i unsent line(s) in regular_run_cmdfile %s", (int)(lines.size() - unsent),
                  path);
    return result;
}

// Two attempts of a start or stop string; 1 when the modem answered OK. A stop
// waits for the answer (within its grace): the stop string is part of stopping.
int send_modem_string(const char *string, timeout_class timeout, char *answer, int size)
{
    stop_hold_guard held(STOP_STRING_GRACE_MS);
    for (int attempt = 0; attempt < 2; attempt++) {
        answer_outcome outcome = modem_exchange(string, answer, size, timeout, OK_OR_ERROR).outcome;
        if (outcome == ANSWER_OK)
            return 1;
        if (stop_due())
            break;
        if (attempt == 0 && outcome == ANSWER_ERROR)
            sleep_seconds(1);
    }
    return 0;
}

void report_rejected_string(const char *which, const char *answer)
{
    const char *error = gsm_error_text(answer);
    int known = error && error[0];
    log_alarm(3, "Modem did not accept the %s string%s%s", which, known ? ", " : "", known ? error : "");
}

// The start or stop string ("start" or "stop", which also names the time-out class), with
// the port opened first when open_port; 1 when it was sent.
int send_start_or_stop(const char *which, const char *string, int open_port)
{
    if (!string[0])
        return 0;
    if (current_device().modem_disabled) {
        write_log(7, 0, "send_%sstring", which);
        return 0;
    }
    if (open_port && !ensure_modem_open()) {
        write_log(3, 1, "Cannot send %s string to the modem", which);
        return 0;
    }
    write_log(6, 0, "Sending %s string to the modem", which);
    char answer[500];
    answer[0] = 0;
    timeout_class timeout = strcmp(which, "stop") == 0 ? TIMEOUT_STOP : TIMEOUT_START;
    if (!send_modem_string(string, timeout, answer, sizeof(answer)))
        report_rejected_string(which, answer);
    flush_trouble_log();
    return 1;
}

}   // namespace

int modem_regular_run()
{
    device_settings_record &dev = current_device();
    int result = 1;
    int count = 0;
    int was_open = modem_handle >= 0;

    if (dev.regular_run[0]) {
        write_log(6, 0, "Running a regular_run (%s)", "PRE_RUN");
        run_regular_program(dev.regular_run, "PRE_RUN", "regular_run (modem)", "Regular_run");
    }

    if (dev.regular_run_statfile[0] && sys_unlink(dev.regular_run_statfile) != 0 && errno != ENOENT)
        write_log(3, 0, "Cannot delete regular_run_statfile %s: %s", dev.regular_run_statfile,
                  strerror(errno));

    if (dev.regular_run_cmdfile[0])
        result = run_command_file(dev.regular_run_cmdfile, &count);

    if (dev.regular_run_post_run[0]) {
        int same = dev.regular_run[0] && strcmp(dev.regular_run, dev.regular_run_post_run) == 0;
        if (same)
            write_log(6, 0, "Running a regular_run %s", "POST_RUN");
        else
            write_log(6, 0, "Running a regular_run_post_run %s", "POST_RUN");
        run_regular_program(dev.regular_run_post_run, "POST_RUN", "regular_run_post_run (modem)",
                            same ? "Regular_run" : "Regular_run_post_run");
    }

    if (result == 1) {
        // The list: commands each NUL-terminated, ended by an empty one.
        const char *p = dev.regular_run_cmd;
        const char *end = dev.regular_run_cmd + sizeof(dev.regular_run_cmd);
        while (p < end && *p) {
            if (!cmd_to_modem(p, ++count)) {
                result = 0;
                break;
            }
            p += strnlen(p, (size_t)(end - p)) + 1;
        }
    }

    if (was_open) {
        if (modem_handle < 0)
            ensure_modem_open();
    } else {
        close_modem(0);
    }
    return result;
}

int send_startstring()
{
    device_settings_record &dev = current_device();
    if (!send_start_or_stop("start", dev.start, 0) || dev.startsleeptime <= 0)
        return 1;
    write_log(6, 0, "Spending sleep time after starting (%i sec)", dev.startsleeptime);
    return !sleep_seconds(dev.startsleeptime);
}

int send_stopstring()
{
    send_start_or_stop("stop", current_device().stop, 1);
    // The modem routes a message once: what it routed is written before it is let go.
    handle_routed_messages();
    return 1;
}
