// Missed calls of a modem handler.
#include "spooler/handler/phonecalls.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coding/pdu.h"
#include "foundation/files.h"
#include "foundation/header_names.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "modem/modem.h"
#include "spooler/hooks/hooks.h"
#include "spooler/msgfiles/preview.h"
#include "spooler/receive/receive_read.h"
#include "spooler/receive/received_file.h"

namespace {

// Phonebook state of the process: failed commands, and the highest index.
int phonecall_errors = 0;
int phonecall_limit = 0;

const int answer_size = 2048;
const int field_max = 100;   // a number, type or name field holds fewer than 101 characters

const char *call_directory()
{
    return global_settings.phonecalls[0] ? global_settings.phonecalls : global_settings.incoming;
}

// Written calls whose entries are not yet deleted stay in the receive path's
// record, under this memory number, by index and phonebook line: a restarted
// handler only deletes them.
const int call_memory = -1;
// The entry whose call file is being written (its line), when it is recorded.
int creating_index;
const char *creating;

std::string call_file_content(const char *number, int toa, const char *name)
{
    device_settings_record &dev = current_device();
    char value[256];
    std::string out;
    append_incoming_header(out, HDR_FROM, number);
    explain_toa(value, nullptr, toa);
    append_optional_header(out, HDR_FROM_TOA, value);
    if (name[0])
        append_optional_header(out, HDR_NAME, name);
    // A missed-call file has no Description: line, a received message has.
    append_modem_identity(out, dev, 0);
    append_optional_header(out, HDR_CALL_TYPE, written_name(WORD_MISSED));
    make_datetime_string(value, sizeof value, nullptr, nullptr, nullptr);
    append_incoming_header(out, HDR_RECEIVED, value);
    out += '\n';
    out += written_name(WORD_CALL_MISSED);
    out += '\n';
    return out;
}

// Counts a failed phonebook command; 1 when the check is given up now.
int count_error(int level)
{
    phonecall_errors++;
    if (phonecall_errors < current_device().phonecalls_error_max)
        return 0;
    write_log(level, 1, "Ignoring phonecalls, too many errors");
    return 1;
}

int given_up()
{
    return phonecall_errors >= current_device().phonecalls_error_max;
}

// One phonebook command; 1 when the modem answered with an error, and whether it said OK.
int phonebook_command(const char *command, char *answer, timeout_class timeout, int *ok = nullptr)
{
    answer[0] = 0;
    answer_outcome outcome = modem_exchange(command, answer, answer_size, timeout, OK_OR_ERROR).outcome;
    if (ok)
        *ok = outcome == ANSWER_OK;
    return outcome == ANSWER_ERROR;
}

// Copies the field [start, end) trimmed into out; 0 when it is too long.
int take_field(const char *start, const char *end, char *out)
{
    if (end - start > field_max)
        return 0;
    memcpy(out, start, (size_t)(end - start));
    out[end - start] = 0;
    trim_spaces(out);
    return 1;
}

struct phonebook_entry {
    int index;
    int written;
};

// Parses one "+CPBR:" entry at entry, its line ending at line_end, and
// writes its call file unless it was written before. 0 when the line does
// not hold an entry.
int take_entry(char *entry, char *line_end, phonebook_entry &out)
{
    const char *q1 = (const char *)memchr(entry, '"', (size_t)(line_end - entry));
    const char *q2 = q1 ? (const char *)memchr(q1 + 1, '"', (size_t)(line_end - q1 - 1)) : nullptr;
    if (!q2)
        return 0;
    char number[field_max + 1] = "";
    if (q2 - q1 - 1 <= field_max) {
        take_field(q1 + 1, q2, number);
        if (number[0] == '+')
            copy_overlapping(number, number + 1);
    }
    const char *type_start = q2 + 2;
    const char *comma = type_start < line_end
                            ? (const char *)memchr(type_start, ',', (size_t)(line_end - type_start))
                            : nullptr;
    if (!comma)
        return 0;
    const char *name_start = comma + 2;
    const char *q3 = name_start < line_end
                         ? (const char *)memchr(name_start, '"', (size_t)(line_end - name_start))
                         : nullptr;
    char type[field_max + 1], name[field_max + 1];
    if (!q3 || !take_field(type_start, comma, type) || !take_field(name_start, q3, name))
        return 0;
    // Number and name come from the network and the phonebook: one line each.
    one_line_text(number);
    one_line_text(name);
    out.index = atoi(entry + 6);
    write_log(6, 0, "Got phonecall entry from %s", number);
    // The line is the key.
    char end = *line_end;
    *line_end = 0;
    if (message_already_written(call_memory, out.index, entry)) {
        write_log(5, 0, "Phonecall entry %i was written before, it is only deleted", out.index);
        out.written = 1;
    } else {
        creating_index = out.index;
        creating = messages_are_kept() ? nullptr : entry;
        out.written = write_phonecall_file(number, atoi(type), name) == 0;
        creating = nullptr;
    }
    *line_end = end;
    return 1;
}

// Deletes the entries whose files were written, each by its own index, the
// highest first. 0 when the check was given up on the way.
int delete_written_entries(const std::vector<phonebook_entry> &entries, char *answer)
{
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
        if (!e->written)
            continue;
        char command[32];
        snprintf(command, sizeof command, "AT+CPBW=%i\r", e->index);
        if (phonebook_command(command, answer, TIMEOUT_CPBW) && count_error(4))
            return 0;
    }
    return 1;
}

}   // namespace

void phonecalls_reset()
{
    phonecall_errors = 0;
    phonecall_limit = 0;
}

int write_phonecall_file(const char *number, int toa, const char *name)
{
    char filename[RECEIVED_NAME_SIZE];
    if (creating)
        begin_written_message(call_memory, creating_index, creating);
    int created = write_spool_file_unique(call_directory(), call_file_content(number, toa, name), filename);
    int error = errno;
    if (!created) {
        if (creating)
            end_written_message();
        log_alarm(3, "Could not create file %s for phonecall from %s: %s", filename, number, strerror(error));
        return 1;
    }
    // Recorded before the preview renames the file or the event hears of it.
    if (creating)
        remember_written_message(call_memory, creating_index, creating);
    add_filename_preview(filename, written_name(WORD_CALL_MISSED), 0);
    write_log(6, 0, "Wrote an incoming message file: %s", filename);

    char copy[4096] = "";
    move_options options;
    options.prefix = process_title;
    if (!global_settings.phonecalls[0] && global_settings.incoming_copy[0])
        (void)copy_file_locked(filename, global_settings.incoming_copy, options, copy, sizeof copy);
    run_eventhandler(filename, copy, "CALL", nullptr);
    return 0;
}

int read_phonecall_entries()
{
    device_settings_record &dev = current_device();
    if (given_up())
        return -1;
    if (dev.phonecalls != 1)
        return 0;

    char answer[answer_size];
    write_log(6, 0, "Reading phonecall entries");
    if (phonebook_command("AT+CPBS=\"MC\"\r", answer, TIMEOUT_DEFAULT))
        return count_error(6) ? -1 : 0;

    if (phonecall_limit == 0) {
        if (terminate)
            return 0;
        write_log(6, 0, "Checking phonecall limits (once)");
        if (phonebook_command("AT+CPBR=?\r", answer, TIMEOUT_CPBR)) {
            count_error(6);
        } else if (const char *minus = strchr(answer, '-')) {
            phonecall_limit = atoi(minus + 1);
            write_log(6, 0, "Phonecall limit is %i", phonecall_limit);
        }
    }
    if (phonecall_limit <= 0) {
        phonecall_errors = dev.phonecalls_error_max;
        write_log(6, 1, "Ignoring phonecalls, cannot resolve maximum index value");
        return -1;
    }

    if (terminate)
        return 0;
    char command[32];
    snprintf(command, sizeof command, "AT+CPBR=1,%i\r", phonecall_limit);
    // An answer at all: silence tells nothing of what is still there.
    int answered = 0;
    if (phonebook_command(command, answer, TIMEOUT_CPBR, &answered))
        return count_error(6) ? -1 : 0;
    if (!strstr(answer, "+CPBR:"))
        write_log(6, 0, "No phonecall entries");

    if (terminate)
        return 0;
    std::vector<phonebook_entry> entries;
    int written = 0, cut = 0;
    for (char *entry = strstr(answer, "+CPBR:"); entry; entry = strstr(entry + 6, "+CPBR:")) {
        char *line_end = entry + strcspn(entry, "\r\n");
        if (!*line_end && !entries.empty()) {
            // A book larger than one answer: the rest is read once these are deleted.
            cut = 1;
            break;
        }
        if (!*line_end) {
            write_log(6, 1, "Fatal error while handling phonecall data");
            return -2;
        }
        phonebook_entry e{0, 0};
        if (!take_entry(entry, line_end, e)) {
            write_log(6, 1, "Syntax error while handling phonecall data");
            return -2;
        }
        entries.push_back(e);
        written += e.written;
    }

    // Once all are gone the same caller in the same place is a new call. After
    // a failed delete the lines stay: the next pass finds them again, or not.
    if (written == 0 || messages_are_kept()) {
        if (answered)
            forget_written_messages_of(call_memory);
        return 0;
    }
    write_log(6, 0, "Removing processed phonecall entries (%i)", written);

    int errors_before = phonecall_errors;
    int purge = dev.phonecalls_purge[0] ? yes_no_check(dev.phonecalls_purge) : 0;
    int kept = (int)entries.size() - written;
    if (purge != 0 && kept > 0)
        write_log(5, 0,
                  "Not purging the phonebook: %i entr%s could not be written, deleting the others one by one",
                  kept, kept == 1 ? "y" : "ies");
    // Purging after a cut answer would take the entries not yet read.
    if (purge != 0 && kept == 0 && !cut) {
        std::string purge_command = purge == 1 ? "AT^SPBD=\"MC\"" : dev.phonecalls_purge;
        purge_command += '\r';
        if (phonebook_command(purge_command.c_str(), answer, TIMEOUT_DEFAULT) && count_error(4))
            return -1;
    } else if (!delete_written_entries(entries, answer)) {
        return -1;
    }
    if (phonecall_errors == errors_before)
        forget_written_messages_of(call_memory);
    write_log(6, 0, "%i phonecall entries processed", written);
    return written;
}
