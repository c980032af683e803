// Modem handler start-up.
#include "spooler/handler/handler_startup.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "modem/modem.h"
#include "spooler/handler/regular_run.h"
#include "spooler/state/handler_state.h"

const char *check_memory_method_text(int method)
{
    switch (method) {
    case 0: return "Fixed values are used because CPMS does not work.";
    case 1: return "CPMS is used.";
    case 2: return "CMGD is used.";
    case 3: return "CMGL is used.";
    case 4: return "CMGL is used and messages are deleted after all messsages are read.";
    case 5: return "CMGL is used. SIM600 compatible, see the manual for details.";
    case 31: return "CMGL is used and messages are taken from the list.";
    case 41:
        return "CMGL is used and messages are taken from the list, messages are deleted after all messages are read.";
    default: return nullptr;
    }
}

void settle_handler_settings()
{
    device_settings_record &dev = current_device();
    handler_state_record &s = handler_state;
    if (s.receive_buffer_missing)
        dev.incoming = 0;
    s.report_dropped = dev.report == 1 && !dev.incoming && dev.outgoing;
    if (s.report_dropped)
        dev.report = -2;   // as the word disabled: no message of this modem asks for a report
    s.same_memory[0] = 0;
    if (dev.primary_memory[0] && strcmp(dev.primary_memory, dev.secondary_memory) == 0) {
        copy_text(s.same_memory, sizeof s.same_memory, dev.primary_memory);
        dev.primary_memory[0] = 0;
        dev.secondary_memory[0] = 0;
    }
    if (dev.modem_disabled)
        dev.sending_disabled = 1;
}

namespace {

// The first lines: the start (after a refresh only a mode that is not both
// ways), and the description.
void log_start_lines(const device_settings_record &dev, int refresh)
{
    int slot = process_id;
    int incoming_on = dev.incoming != 0;

    const char *mode = "";
    int level = 5;
    if (dev.outgoing && !incoming_on)
        mode = " Will only send messages.";
    else if (!dev.outgoing && incoming_on)
        mode = " Will only receive messages.";
    else if (!dev.outgoing && !incoming_on) {
        mode = " Nothing to do with a modem: sending and receiving are both disabled!";
        level = 2;
    }

    if (!refresh) {
        int own_log = dev.logfile[0] && strcmp(dev.logfile, global_settings.logfile) != 0;
        if (own_log) {
            flush_trouble_log();
            write_log(level, 2, "Modem handler %i has started. PID: %i.%s", slot, (int)getpid(), mode);
            flush_trouble_log();
        } else {
            write_log(level, 0, "Modem handler %i has started. PID: %i.%s", slot, (int)getpid(), mode);
        }
    } else if (mode[0]) {
        write_log(level, 0, "Modem handler %i:%s", slot, mode);
    }

    if (dev.description[0])
        write_log(5, 0, "Description: %s", dev.description);
}

// What settle_handler_settings changed (also alarmed), and the testing modes.
void log_settled_lines(const device_settings_record &dev)
{
    if (handler_state.report_dropped) {
        format_shared_text("Cannot receive status reports because receiving is disabled on modem %s",
                           dev.name);
        write_log_text(4, 0, shared_text);
        alarm_text(4, shared_text);
    }

    if (handler_state.same_memory[0]) {
        format_shared_text(
            "Disabling dual memory handler because primary_memory and secondary_memory are both set to same \"%s\".",
            handler_state.same_memory);
        write_log_text(4, 0, shared_text);
        alarm_text(4, shared_text);
    }

    if (dev.sending_disabled && !dev.modem_disabled)
        write_log(2, 0, "Modem handler %i is in testing mode, SENDING IS DISABLED", process_id);
    if (dev.modem_disabled)
        write_log(2, 0, "Modem handler %i is in testing mode, MODEM IS DISABLED", process_id);
}

// Whom the modem serves: the privileged numbers, the queues, and how a
// receiving modem checks its memory.
void log_served_lines(const device_settings_record &dev)
{
    if (dev.priviledged_numbers[0]) {
        // Entries are consecutive NUL-terminated texts ended by an empty one.
        std::string line = "Using priviledged_numbers: ";
        const char *p = dev.priviledged_numbers;
        const char *end = dev.priviledged_numbers + sizeof(dev.priviledged_numbers);
        bool first = true;
        while (p < end && *p) {
            if (!first)
                line += ",";
            size_t n = strnlen(p, (size_t)(end - p));
            line.append(p, n);
            first = false;
            p += n + 1;
        }
        write_log_text(5, 0, line.c_str());
    }

    if (dev.queues[0][0]) {
        std::string line = "Serving queues: ";
        for (int i = 0; i < 4 && dev.queues[i][0]; i++) {
            if (i)
                line += ", ";
            line += dev.queues[i];
        }
        write_log_text(5, 0, line.c_str());
    }

    if (dev.incoming) {
        const char *text = check_memory_method_text(dev.check_memory_method);
        if (text)
            write_log(5, 0, "%s%i: %s", "Using check_memory_method ", dev.check_memory_method, text);
    }
}

// The timing and retry values off their defaults; with report_read_timeouts
// every read time-out, the poll and the read delay.
void log_timing_lines(const device_settings_record &dev)
{
    if (dev.read_timeout != 5 && !dev.report_read_timeouts)
        write_log(5, 0, "Using read_timeout %i seconds.", dev.read_timeout);
    if (dev.communication_delay > 0)
        write_log(5, 0, "Using communication_delay between new commands %i milliseconds.",
                  dev.communication_delay);
    if (dev.send_retries != 2 && dev.outgoing)
        write_log(5, 0, "Using send_retries %i.", dev.send_retries);
    if (dev.delaytime != -1)
        write_log(5, 0, "Using delaytime %i sec.", dev.delaytime);
    if (dev.report_read_timeouts)
        log_read_timeouts(5);
    if (dev.report_read_timeouts || dev.poll_faster != 5)
        write_log(5, 0, "Using poll_faster factor %i.", dev.poll_faster);
    if (dev.report_read_timeouts || dev.read_delay > 0)
        write_log(5, 0, "Using read_delay %i milliseconds.", dev.read_delay);
}

}   // namespace

void log_handler_settings(int refresh)
{
    const device_settings_record &dev = current_device();
    log_start_lines(dev, refresh);
    log_settled_lines(dev);
    log_served_lines(dev);
    log_timing_lines(dev);
}

int prepare_modem_handler()
{
    device_settings_record &dev = current_device();
    if (dev.incoming && !ensure_check_memory_buffer())
        return 0;

    if (!send_startstring())
        return 0;

    if (dev.outgoing && !dev.incoming) {
        if (initialize_modem_sending("") != MODEM_READY) {
            log_alarm(2, "Failed to initialize modem %s. Stopping.", dev.name);
            return 0;
        }
        write_log(5, 0, "Waiting for messages to send...");
    }
    return 1;
}
