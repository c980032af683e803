#include "spooler/receive/receive_loop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/stats.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "modem/modem.h"
#include "spooler/state/handler_state.h"
#include "spooler/hooks/hooks.h"
#include "spooler/receive/receive_find.h"
#include "spooler/receive/receive_read.h"
#include "spooler/receive/received_file.h"

namespace {

int list_driven(int method)
{
    return method == 2 || method == 3 || method == 4 || method == 5 || method == 31 || method == 41;
}

int deletes_after_pass(int method)
{
    return method == 4 || method == 41 || method == 5;
}

// Takes the first number off a comma-separated list.
int take_first(char *list)
{
    int number = atoi(list);
    char *comma = strchr(list, ',');
    if (comma)
        copy_overlapping(list, comma + 1);
    else
        list[0] = 0;
    return number;
}

int list_contains(const char *list, int number)
{
    for (const char *p = list; *p;) {
        if (atoi(p) == number)
            return 1;
        const char *comma = strchr(p, ',');
        if (!comma)
            break;
        p = comma + 1;
    }
    return 0;
}

// The "AT+CPMS=" command with every comma of the name sent as quote, comma, quote.
void memory_command(const char *memory, char *command, size_t size)
{
    std::string text = "AT+CPMS=\"";
    for (const char *c = memory; *c; c++) {
        if (*c == ',' && text.size() < 126)
            text += "\",\"";
        else
            text += *c;
    }
    text += "\"\r";
    copy_text(command, size, text.c_str());
}

// Messages written in this pass and deleted at its end, with their PDUs.
struct pass_deletions {
    int memory = 0;   // the pass: which memory the slots belong to
    char list[MESSAGE_LIST_SIZE] = "";
    std::vector<std::pair<int, std::string>> written;

    void flush()
    {
        if (!list[0])
            return;
        std::vector<int> failed;
        delete_message_list(list, &failed);
        for (const auto &entry : written) {
            bool failed_here = false;
            for (int slot : failed)
                failed_here = failed_here || slot == entry.first;
            // A kept message stays remembered: it is still on the modem.
            if (!failed_here && !messages_are_kept())
                forget_written_message(memory, entry.first, entry.second.c_str());
        }
        written.clear();
    }

    void add(int slot, const char *pdu)
    {
        char number[16];
        snprintf(number, sizeof number, "%s%i", list[0] ? "," : "", slot);
        // A full list is deleted now rather than leaving the message to be read again.
        if (strlen(list) + strlen(number) >= sizeof list) {
            flush();
            snprintf(number, sizeof number, "%i", slot);
        }
        strcat(list, number);
        written.emplace_back(slot, pdu);
    }
};

// One message read in a pass: written (or known as written before), then
// deleted at once or listed for the deletion at the pass's end. Returns 1
// when it was news (not written in an earlier pass).
int handle_read_message(int pass, int method, const char *check_deletions, pass_deletions &deletions,
                        int current, int number, const char *header, const char *pdu)
{
    int news = !message_already_written(pass, number, pdu);
    if (!news) {
        // Written in an earlier pass; only its deletion failed (or it is
        // kept). Not news: the handler need not hurry back for it.
        write_log(5, 0, "Message %i was written before, not writing it again", current);
    } else if (store_received_message(header, pdu, pass, number)) {
        device_stats[process_id].received++;
    } else {
        // Not on disk: the message stays on the modem for the next pass.
        write_log(3, 1, "Message %i stays on the modem, it could not be written", current);
        return news;
    }
    if (deletes_after_pass(method)) {
        if (method != 5 || list_contains(check_deletions, number))
            deletions.add(number, pdu);
    } else if (delete_message(number) && !messages_are_kept()) {
        forget_written_message(pass, number, pdu);
    }
    return news;
}

}   // namespace

int store_received_message(const char *header, const char *pdu, int pass, int slot)
{
    char filename[RECEIVED_NAME_SIZE];
    int part_flag = 0;
    int recorded = slot >= 0 && slot != FILE_MESSAGE_SLOT;
    if (recorded)
        begin_written_message(pass, slot, pdu);
    int is_report = write_incoming_file(header, pdu, filename, &part_flag, 0);
    if (!part_flag && !filename[0]) {
        if (recorded)
            end_written_message();
        return 0;
    }
    // Recorded before the copy and the event: a kill from here on leaves a
    // message that the restart only deletes.
    if (recorded)
        remember_written_message(pass, slot, pdu);
    if (part_flag)
        return 1;
    char copy[RECEIVED_NAME_SIZE] = "";
    const char *directory = is_report && global_settings.report_copy[0] ? global_settings.report_copy
                                                                        : global_settings.incoming_copy;
    move_options options;
    options.prefix = process_title;
    if (directory[0])
        (void)copy_file_locked(filename, directory, options, copy, sizeof copy);
    run_eventhandler(filename, copy, is_report ? "REPORT" : "RECEIVED", nullptr);
    return 1;
}

namespace {

enum { MEMORY_REFUSED = -2 };

// Selects the memory for a pass: 0 done, -1 no answer (the memory read before
// may still be selected), MEMORY_REFUSED on "ERROR".
int change_memory(const char *memory, int *quick)
{
    char command[128];
    char answer[1024];
    memory_command(memory, command, sizeof command);
    write_log(6, 0, "Changing memory");
    answer_outcome outcome =
        modem_exchange(command, answer, sizeof answer, TIMEOUT_CPMS, OK_OR_ERROR).outcome;
    if (outcome == ANSWER_ERROR) {
        write_log(3, 1, "The modem said ERROR while trying to change memory to %s", memory);
        return MEMORY_REFUSED;
    }
    // Unconfirmed: the memory read before may still be selected.
    if (outcome >= ANSWER_TIMEOUT) {
        write_log(3, 1, "The modem did not answer while trying to change memory to %s", memory);
        *quick = 0;
        return -1;
    }
    return 0;
}

// The PDU (and header line) of one slot: its number read, or read_stored_message's failure.
int read_slot(int method, int current, char *header, char *pdu)
{
    pdu[0] = 0;
    header[0] = 0;
    int result = -1;
    if (method == 5 || method == 31 || method == 41) {
        if (listed_pdu(current, pdu, STORED_LINE_SIZE))
            result = current;
        else
            write_log(3, 1, "CMGL PDU read failed with message %i, using CMGR.", current);
    }
    if (!pdu[0])
        result = read_stored_message(current, header, pdu);
    return result;
}

// Reads the messages of the selected memory; 0 when check_memory failed.
int read_memory(int pass, int only_one, int *quick, int *used, pass_deletions &deletions, int *received)
{
    static char read_list[MESSAGE_LIST_SIZE];
    static char check_deletions[MESSAGE_LIST_SIZE];
    static char header[STORED_LINE_SIZE];
    static char pdu[STORED_LINE_SIZE];
    device_settings_record &dev = current_device();
    if (handler_state.check_memory_buffer)
        handler_state.check_memory_buffer[0] = 0;
    int max = 10;
    if (!check_memory(used, &max, read_list, sizeof read_list, check_deletions, sizeof check_deletions))
        return 0;
    if (*used <= 0)
        return 1;
    int method = dev.check_memory_method;
    if (max == 0 && pass == 1)
        max = dev.secondary_memory_max;
    int start = handler_state.memory_start == -1 ? 1 : handler_state.memory_start;
    int current = start;
    // With the grouping method the pass is committed once check_memory listed deletions.
    int committed = method == 5 && check_deletions[0];
    for (;; current++) {
        if (terminate && !committed && !deletions.list[0])
            break;
        if (list_driven(method)) {
            if (!read_list[0])
                break;
            current = take_first(read_list);
        } else if (current > max + start - 1) {
            break;
        }
        int result = read_slot(method, current, header, pdu);
        if (result == SLOT_EMPTY)
            forget_written_slot(pass, current);   // deleted, only the record did not hear of it
        if (result == -2) {
            *quick = 0;
            break;
        }
        if (result == -3 && handler_state.memory_start != 0 && current == max + start - 1) {
            write_log(3, 1, "Got an error when trying to read the last memory slot %i.", current);
            write_log(3, 1, "Assuming next time that the numbering of slots starts from 0.");
            write_log(3, 1, "Consider using the configuration setting \"memory_start = 0\".");
            handler_state.memory_start = 0;
            break;
        }
        if (result >= 0) {
            // The number read, not the slot asked for: the test file's
            // message must never delete the modem's slot 1.
            *quick = 1;
            if (handle_read_message(pass, method, check_deletions, deletions, current, result, header, pdu))
                *received = 1;
            if (--*used <= 0)
                break;
        }
        if (only_one)
            break;
    }
    return 1;
}

// The memory passes: 1 when a message was received, 0 when none, -1 or
// MEMORY_REFUSED when a change of memory failed.
int read_memories(int *quick, int only_one, int *used)
{
    device_settings_record &dev = current_device();
    int received = 0;
    int two_memories = dev.primary_memory[0] && dev.secondary_memory[0] && !dev.modem_disabled;
    for (int pass = 0; pass <= 2; pass++) {
        if (terminate || (pass > 0 && !two_memories) || (pass == 1 && only_one))
            break;
        pass_deletions deletions;
        deletions.memory = pass;
        if (pass > 0) {
            int changed = change_memory(pass == 1 ? dev.secondary_memory : dev.primary_memory, quick);
            if (changed < 0)
                return changed;
            if (pass == 2)
                break;
        }
        if (!read_memory(pass, only_one, quick, used, deletions, &received))
            break;
        deletions.flush();
    }
    return received;
}

}   // namespace

int receivesms(int *quick, int only_one)
{
    int64_t started = time_usec();
    flush_trouble_log();
    if (terminate)
        return 0;
    device_settings_record &dev = current_device();
    device_stats_record &stats = device_stats[process_id];

    int used = 0;
    stats.status = 'r';
    write_log(6, 0, "Checking device for incoming SMS");
    if (dev.modem_disabled)
        write_log(7, 0, "receivesms, quick: %i", *quick);
    int result = -1;
    if (*quick || dev.modem_disabled || initialize_modem_receiving() == MODEM_READY) {
        result = read_memories(quick, only_one, &used);
        // A refused change returns at once: no time counted, the step's trouble kept.
        if (result == MEMORY_REFUSED)
            return -1;
        if (result == 0)
            write_log(6, 0, used > 0 ? "No SMS received (reading interrupted)" : "No SMS received");
    }
    stats.receive_time += (int)((time_usec() - started) / 1000000);
    flush_trouble_log();
    return result;
}
