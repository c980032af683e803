// Modem handler frame.
#include "spooler/handler/handler_frame.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <syslog.h>
#include <unistd.h>

#include "foundation/args.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "modem/modem.h"
#include "spooler/handler/admin_message.h"
#include "spooler/handler/handler.h"
#include "spooler/handler/handler_startup.h"
#include "spooler/handler/phonecalls.h"
#include "spooler/handler/regular_run.h"
#include "spooler/hooks/hooks.h"
#include "spooler/receive/receive.h"
#include "spooler/send/send_file.h"
#include "spooler/state/handler_state.h"

namespace {

// Surrounds the main loop of a modem handler with its setup and its end. It registers the
// callbacks, optionally checks which SIM or modem is really on the port, opens the device's own
// log if it has one, runs the loop and closes the modem. The identity check can move the process
// to another settings slot by changing process_id, so the log is opened and the loop started only
// after it. All ways out finish in engine_exit, so the frame does not return to its caller.
void open_device_log()
{
    device_settings_record &dev = current_device();
    if (!dev.logfile[0])
        return;
    close_log();
    open_log(dev.logfile, LOG_DAEMON, dev.loglevel != -1 ? dev.loglevel : global_settings.loglevel);
}

// The orderly end, also used after communicate mode. The modem must be closed before, as this only
// writes the last log lines and exits.
[[noreturn]] void end_handler()
{
    char started[81] = "";
    struct tm local;
    time_t start = process_start_time;
    localtime_r(&start, &local);
    if (strftime(started, sizeof(started), global_settings.datetime, &local) == 0)
        started[0] = 0;
    char uptime[81];
    format_duration(uptime, sizeof(uptime), (long)(time(nullptr) - process_start_time));
    write_log(2, 0, "Modem handler %i terminated. PID: %i, was started %s, up %s.", process_id, (int)getpid(),
              started, uptime);
    flush_trouble_log();
    if (current_device().logfile[0])
        close_log();
    engine_exit(127);
}

// Runs before the device log is opened, so unlike end_handler it has none to close.
[[noreturn]] void stop_during_check()
{
    close_modem(1);
    flush_trouble_log();
    engine_exit(127);
}

// One identity query; answer keeps the raw text, 1 unless the outcome is an error.
int ask_identity(const char *command, char *answer, int size)
{
    answer[0] = 0;
    // A timeout counts as readable here; the caller catches it through the empty identity that
    // results.
    return modem_exchange(command, answer, size, TIMEOUT_DEFAULT, OK_OR_ERROR).outcome != ANSWER_ERROR;
}

}   // namespace

// Skips to the first digit, cuts at "OK" and drops control characters and outer spaces:
// "\r\n001010000000001\r\n\r\nOK\r\n" becomes "001010000000001". An answer without digits gives an
// empty identity.
void identity_from_answer(const char *answer, char *identity, int size)
{
    const char *digit = answer;
    while (*digit && (*digit < '0' || *digit > '9'))
        digit++;
    copy_text(identity, (size_t)size, digit);
    // Stays a text cut: the identity is all before the first "OK" (lines joined), not one line of it.
    if (char *ok = strstr(identity, "OK"))
        *ok = 0;
    remove_control_chars(identity);
    trim_spaces(identity);
}

// Returns 1 when the process may go on, under its own slot or a new one, and 0 when it must stop.
// The modem has to be open on entry and is closed once the identity has been asked.
int check_modem_identity()
{
    device_settings_record &dev = current_device();
    write_log(6, 0, "Checking if modem in %s is ready", dev.device);

    char answer[500];
    if (dev.needs_wakeup_at) {
        modem_exchange("AT\r", nullptr, 0, TIMEOUT_DEFAULT, nullptr);
        sleep_until_usec(time_usec() + 100000);
        answer[0] = 0;
        // Reads away what the wakeup command brought in, so it is not taken for the answer to the
        // first real AT.
        read_until_timeout(answer, sizeof(answer), 2);
    }

    answer[0] = 0;
    answer_outcome outcome = ANSWER_TIMEOUT;
    for (int attempt = 0; attempt < 6; attempt++) {
        answer[0] = 0;
        outcome = modem_exchange("AT\r", answer, sizeof(answer), TIMEOUT_DEFAULT, OK_OR_ERROR).outcome;
        // Neither OK nor ERROR may mean that the modem still waits for message text; 0x1A (Ctrl-Z)
        // ends such an input. An ERROR shows that it listens to commands, so the next attempt just
        // repeats the AT.
        if (outcome != ANSWER_OK && outcome != ANSWER_ERROR && !terminate)
            outcome =
                modem_exchange("\x1A\r", answer, sizeof(answer), TIMEOUT_DEFAULT, OK_OR_ERROR).outcome;
        if (outcome == ANSWER_OK || terminate)
            break;
    }
    if (outcome != ANSWER_OK) {
        const char *explanation = gsm_error_text(answer);
        bool explained = explanation && explanation[0];
        write_log(3, 1, "Modem is not ready to answer commands%s%s. Stopping.", explained ? ", " : "",
                  explained ? explanation : "");
        return 0;
    }

    char reply[100];
    // ERROR is judged by the outcome, not the digits: "+CME ERROR: 10" has digits too.
    bool readable = ask_identity("AT+CIMI\r", reply, sizeof(reply));
    // AT+CIMI asks for the SIM's subscriber identity; the serial number of the modem is the
    // fallback when that gives an error, for instance without a usable SIM.
    if (!readable)
        readable = ask_identity("AT+CGSN\r", reply, sizeof(reply));
    close_modem(1);

    char identity[100];
    identity_from_answer(reply, identity, sizeof(identity));
    // An empty identity would match any slot without one.
    if (!readable || !identity[0]) {
        write_log(2, 1, "Cannot check identity. Stopping.");
        return 0;
    }
    if (strcmp(identity, dev.identity) == 0) {
        write_log(6, 0, "Checking identity: OK.");
        return 1;
    }
    write_log(6, 0, "Checking identity: No match, searching new settings.");
    for (int slot = 0; slot < MAX_DEVICES; slot++) {
        device_settings_record &other = device_settings[slot];
        // Slots without a name are skipped; of several with the same identity, the first one wins.
        if (!other.name[0] || strcmp(other.identity, identity) != 0)
            continue;
        write_log(6, 0, "Applying new settings, continuing as %s, process_id %i --> %i.", other.name,
                  process_id, slot);
        // This process holds the port it was forked for, whatever slot it becomes.
        if (slot != process_id)
            copy_text(other.device, sizeof(other.device), dev.device);
        // Must follow the log line and the port copy above, which still need the old slot number.
        process_id = slot;
        copy_text(process_title, sizeof(process_title), other.name);
        return 1;
    }
    write_log(2, 1, "Did not find new settings. Stopping.");
    return 0;
}

void modem_handler_frame()
{
    // Registered before the modem is first opened, so they are in place for whatever the first
    // exchanges bring in.
    set_caller_id_handler(write_phonecall_file);
    set_admin_message_sender(send_admin_message);
    set_part_receiver(receivesms);
    if (command_line.communicate[0] && strcmp(command_line.communicate, process_title) == 0) {
        open_device_log();
        if (!communicate_mode())
            write_log(2, 0, "Unable to talk with modem.");
        end_handler();
    }

    device_settings_record &dev = current_device();
    // Without a configured identity there is nothing to compare. If the port does not open here,
    // the check is skipped and modem_handler_main tries to open it again.
    if (dev.identity[0] && !dev.modem_disabled && ensure_modem_open()) {
        if (!check_modem_identity())
            stop_during_check();
    }

    // Asks for the current device again instead of using dev, which still refers to the slot from
    // before the check.
    open_device_log();
    modem_handler_main();
    // The loop returns from many places with the modem open or closed, so the shared cleanup is
    // done here; the stop string needs the port and goes first.
    send_stopstring();
    close_modem(1);
    release_check_memory_buffer();
    end_handler();
}
