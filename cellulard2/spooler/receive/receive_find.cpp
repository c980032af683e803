#include "spooler/receive/receive_find.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>

#include "coding/pdu.h"
#include "coding/udh.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "modem/modem.h"
#include "spooler/state/handler_state.h"
#include "spooler/msgfiles/coding_options.h"
#include "spooler/msgfiles/pickup.h"
#include "spooler/receive/receive_read.h"

namespace {

// Slots of the kept listing whose PDU line did not match its header: a line
// garbled on the way is not taken for the message, which is read by AT+CMGR.
std::vector<int> unlisted_slots;

struct list_builder {
    char *text;
    int size;
    int count = 0;
    // 0 when the slot would not fit with its comma and the terminator.
    int add(int slot)
    {
        char number[16];
        int n = snprintf(number, sizeof number, "%s%i", text[0] ? "," : "", slot);
        size_t used = strlen(text);
        if (used + (size_t)n + 1 > (size_t)size)
            return 0;
        memcpy(text + used, number, (size_t)n + 1);
        count++;
        return 1;
    }
};

void report_trouble(int level, int severity)
{
    write_log_text(level, 1, shared_text);
    alarm_text(severity, shared_text);
}

void log_used(int used, const char *list)
{
    write_log(6, 0, "Used memory is %i%s%s", used, list[0] ? ", list: " : "", list[0] ? list : "");
}

char priority_of(const char *sender)
{
    const device_settings_record &dev = current_device();
    const char *list =
        dev.priviledged_numbers[0] ? dev.priviledged_numbers : global_settings.priviledged_numbers;
    int index = 0;
    for (const char *entry = list; *entry && index < 25; entry += strlen(entry) + 1, index++)
        if (strncmp(sender, entry, strlen(entry)) == 0)
            return (char)('A' + index);
    return 'Z';
}

int method_lists(int method)
{
    return method == 31 || method == 41 || method == 5;
}

void drain_cut_listing();

// AT+CMGD=? : the first parenthesised group is the list of occupied slots.
int check_by_delete_test(int *used, char *read_list, int read_size)
{
    *used = 0;
    read_list[0] = 0;
    char *answer = handler_state.check_memory_buffer;
    int size = (int)handler_state.check_memory_buffer_size;
    int cut = 0;
    bool ok = false;
    for (int attempt = 0; attempt < 2; attempt++) {
        if (attempt && sleep_seconds(global_settings.errorsleeptime))
            return 1;
        modem_exchange("AT+CMGD=?\r", answer, size, TIMEOUT_CMGD, "(\\+CMGD:.*OK)|(ERROR)");
        // An answer that filled the buffer is a long list, not a failure.
        cut = strlen(answer) + 1 >= (size_t)size;
        if (cut) {
            drain_cut_listing();
            break;
        }
        // From the lines, not the outcome: a bare OK (no +CMGD: line for the
        // pattern) ends by time-out, yet it is the modem's answer.
        ok = final_outcome(answer) == ANSWER_OK;
        if (ok)
            break;
    }
    if (!cut && !ok) {
        if (!answer[0])
            format_shared_text("Modem did not answer to AT+CMGD=?");
        else
            format_shared_text("Modem answered %.900s to AT+CMGD=?", answer);
        report_trouble(3, 3);
    }
    if (terminate)
        return 1;
    if (strstr(answer, "()"))
        return 1;
    char list[1024] = "";
    const char *open = strstr(answer, " (");
    if (open) {
        const char *close = strstr(open + 2, "),");
        // Cut by the buffer: the numbers before the last comma are whole.
        if (!close && cut)
            close = strrchr(open + 2, ',');
        if (!close) {
            write_log(6, 1, "Incomplete answer for AT+CMGD=?, feature not supported?");
        } else {
            size_t n = (size_t)(close - (open + 2));
            if (n < sizeof list) {
                memcpy(list, open + 2, n);
                list[n] = 0;
            }
            size_t length = strlen(list);
            if (length && list[length - 1] == ',') {
                list[length - 1] = 0;
                format_shared_text("Removed extra comma from the answer for +CMGD=?");
                report_trouble(5, 5);
            }
            if (strchr(list, '-')) {
                write_log(3, 1, "Incorrect answer for AT+CMGD=?, feature not supported?");
                list[0] = 0;
            }
            // More than the read list holds: the leading numbers now, the rest later.
            while ((int)strlen(list) >= read_size) {
                char *comma = strrchr(list, ',');
                if (!comma)
                    break;
                *comma = 0;
            }
            if (list[0] && (int)strlen(list) < read_size) {
                copy_text(read_list, (size_t)read_size, list);
                *used = 1;
                for (const char *c = list; *c; c++)
                    *used += *c == ',';
            }
        }
    }
    log_used(*used, read_list);
    return 1;
}

// AT+CPMS? : used and total of the first memory.
int check_by_memory_status(int method, int *used, int *max)
{
    char *answer = handler_state.check_memory_buffer;
    modem_exchange("AT+CPMS?\r", answer, (int)handler_state.check_memory_buffer_size, TIMEOUT_CPMS,
                   "(\\+CPMS:.*OK)|(ERROR)");
    char *start = strstr(answer, "+CPMS:");
    if (start && strstr(answer, "+CPMS: ,,,,,,,,")) {
        write_log(6, 1, "Reading of messages is not supported?");
        start = nullptr;
    }
    char *end = start ? strchr(start, '\r') : nullptr;
    if (end) {
        *end = 0;
        char field[32];
        get_answer_field(start, 2, field, sizeof field);
        if (field[0])
            *used = atoi(field);
        get_answer_field(start, 3, field, sizeof field);
        if (field[0])
            *max = atoi(field);
        write_log(6, 0, "Used memory is %i of %i", *used, *max);
        return 1;
    }
    if (method == 1) {
        write_log(6, 1, "Command failed.");
        return 0;
    }
    write_log(6, 0, "Command failed, using defaults.");
    *used = 1;
    *max = 10;
    return 1;
}

// A listing that filled the buffer is still arriving: its rest must not be
// taken for the answers of the reads and deletions that follow.
void drain_cut_listing()
{
    write_log(5, 1, "The answer filled its %zu byte buffer; the rest is read in a later pass",
              handler_state.check_memory_buffer_size);
    static char scratch[4096];
    long drained = 0;
    for (int rounds = 0; rounds < 4096; rounds++) {
        scratch[0] = 0;
        int n = read_until_timeout(scratch, (int)sizeof scratch, 2);
        drained += n;
        if (n + 1 < (int)sizeof scratch)
            break;
    }
    write_log(7, 0, "Passed over %ld bytes of the cut listing", drained);
}

void listing_error(int slot, const char *text)
{
    format_shared_text("CMGL handling error: message %i, %s", slot, text);
    report_trouble(3, 3);
}

// AT+CMGL: the listing stays in check_memory_buffer for the PDU look-ups.
int check_by_listing(int method, int *used, char *read_list, int read_size, char *delete_list,
                     int delete_size)
{
    device_settings_record &dev = current_device();
    *used = 0;
    read_list[0] = 0;
    char command[64];
    snprintf(command, sizeof command, "AT+CMGL=%s\r", dev.cmgl_value);
    modem_exchange(command, handler_state.check_memory_buffer, (int)handler_state.check_memory_buffer_size,
                   TIMEOUT_CMGL, OK_OR_ERROR, true);
    int cut = strlen(handler_state.check_memory_buffer) + 1 >= handler_state.check_memory_buffer_size;
    if (cut)
        drain_cut_listing();
    // Lines ended by a line feed alone end in a carriage return from here on.
    for (char *c = handler_state.check_memory_buffer; (c = strchr(c, '\n')); c++)
        if (c == handler_state.check_memory_buffer || c[-1] != '\r')
            *c = '\r';

    std::vector<listed_message> messages;
    std::vector<int> order;
    unlisted_slots.clear();
    char pdu[PDU_TEXT_SIZE];
    for (const char *p = strstr(handler_state.check_memory_buffer, "+CMGL:"); p; p = strstr(p, "+CMGL:")) {
        const char *entry = p;
        const char *header_end = strchr(entry, '\r');
        char *after = nullptr;
        long slot = strtol(entry + 6, &after, 10);
        if (!header_end) {
            // Only a cut listing ends inside a line; the entry is read next time.
            listing_error((int)(slot > 0 ? slot : 0), "Line end not found (fields)");
            break;
        }
        p = header_end;
        if (after == entry + 6 || slot < 0 || slot > 999999) {
            listing_error(0, "Invalid message number");
            continue;
        }
        if (method_lists(method)) {
            const char *line = header_end + 1;
            if (*line == '\n')
                line++;
            const char *line_end = strchr(line, '\r');
            if (!line_end) {
                listing_error((int)slot, "Line end not found (PDU)");
                break;
            }
            // An entry without its PDU line: the line after it is the next entry.
            p = strncmp(line, "+CMGL:", 6) == 0 ? line : line_end;
            listed_message m;
            m.slot = (int)slot;
            const char *problem = stored_pdu_problem(entry, header_end, line, line_end);
            size_t n = (size_t)(line_end - line);
            if (problem || n >= sizeof pdu) {
                // Read on its own (a decode-error file when the modem's copy is
                // bad too), never holding up the others.
                listing_error((int)slot, problem ? problem : "PDU too long");
                m.decodable = 0;
                unlisted_slots.push_back((int)slot);
            } else {
                memcpy(pdu, line, n);
                pdu[n] = 0;
                if (!describe_listed_message(pdu, (int)slot, m))
                    write_log(3, 1, "Message %i, unsupported PDU.", (int)slot);
            }
            messages.push_back(m);
        } else {
            order.push_back((int)slot);
        }
    }

    if (method_lists(method)) {
        sort_listed_messages(messages);
        if (method == 5) {
            order = group_listed_messages(messages, time(nullptr), !cut);
        } else
            for (const listed_message &m : messages)
                order.push_back(m.slot);
    }
    list_builder reads{read_list, read_size};
    list_builder deletes{delete_list, delete_size};
    for (int slot : order) {
        if (!reads.add(slot)) {
            // What does not fit now is read in the next pass.
            write_log(5, 1, "Too many messages in the listing, reading %i of %zu now", reads.count,
                      order.size());
            break;
        }
        if (method == 5 && !deletes.add(slot))
            break;
        (*used)++;
    }
    log_used(*used, read_list);
    if (method == 5 && delete_list[0])
        write_log(7, 0, "Will later delete messages: %s", delete_list);
    return 1;
}

}   // namespace

const char *stored_pdu_problem(const char *entry, const char *header_end, const char *pdu,
                               const char *pdu_end)
{
    const char *comma = nullptr;
    for (const char *c = header_end - 1; c > entry + 6; c--)
        if (*c == ',') {
            comma = c;
            break;
        }
    if (!comma)
        return "Message length field not found";
    // Checked sums: the modem's length field may hold any number of digits.
    errno = 0;
    long long length = strtoll(comma + 1, nullptr, 10);
    if (length < 1 || errno == ERANGE)
        return "Invalid length information";
    int first = hex_octet(pdu);
    if (first < 0)
        return "Invalid first byte of PDU";
    for (const char *c = pdu; c < pdu_end; c++)
        if (!isxdigit((unsigned char)*c))
            return "PDU is not hexadecimal";
    long long chars = pdu_end - pdu;
    long long with_smsc = 0, alone = 0;
    if (__builtin_add_overflow(length, (long long)first + 1, &with_smsc) ||
        __builtin_mul_overflow(with_smsc, 2LL, &with_smsc) || __builtin_mul_overflow(length, 2LL, &alone))
        return "Invalid length information";
    if (chars != with_smsc && chars != alone)
        return "PDU does not match with length information";
    return nullptr;
}

int describe_listed_message(const char *pdu, int slot, listed_message &out)
{
    static char text[DECODE_TEXT_SIZE];
    static decoded_pdu d;
    decode_received_pdu(pdu, decode_options_for(current_device()), d, text);
    const char *sender = d.sender, *udh = d.udh;
    out = listed_message();
    out.slot = slot;
    if (d.decoding_error) {
        out.decodable = 0;
        return 0;
    }
    out.sender = sender;
    out.stamp = std::string(d.date) + " " + d.time;
    out.priority = priority_of(sender);
    int reference = 0, parts = 1, part = 1;
    if (udh[0] && get_concatenation(udh, &reference, &parts, &part) > 0 && parts != 1) {
        out.reference = reference;
        out.part = part;
        out.total = parts;
    }
    return 1;
}

void sort_listed_messages(std::vector<listed_message> &messages)
{
    std::stable_sort(messages.begin(), messages.end(), [](const listed_message &a, const listed_message &b) {
        if (a.decodable != b.decodable)
            return a.decodable > b.decodable;
        if (!a.decodable)
            return false;
        if (a.priority != b.priority)
            return a.priority < b.priority;
        if (a.stamp != b.stamp)
            return a.stamp < b.stamp;
        if (a.sender != b.sender)
            return a.sender < b.sender;
        if (a.reference != b.reference)
            return a.reference < b.reference;
        if (a.part != b.part)
            return a.part < b.part;
        return a.total < b.total;
    });
}

std::vector<int> group_listed_messages(const std::vector<listed_message> &messages, time_t now, int whole)
{
    const device_settings_record &dev = current_device();
    std::vector<int> order;
    // Sets in the order of their first (highest-ranking) part.
    std::vector<std::pair<std::string, int>> keys;
    std::map<std::pair<std::string, int>, std::vector<const listed_message *>> sets;
    for (const listed_message &m : messages) {
        if (!m.decodable || m.reference < 0) {
            keys.emplace_back(std::string(), -1 - (int)(&m - &messages[0]));
            sets[keys.back()].push_back(&m);
            continue;
        }
        auto key = std::make_pair(m.sender, m.reference);
        auto &set = sets[key];
        if (set.empty())
            keys.push_back(key);
        set.push_back(&m);
    }
    int wait_minutes = whole ? dev.ms_purge_hours * 60 + dev.ms_purge_minutes : 0;
    for (const auto &key : keys) {
        std::vector<const listed_message *> set = sets[key];
        const listed_message &first = *set[0];
        if (first.reference >= 0 && first.decodable) {
            std::stable_sort(set.begin(), set.end(), [](const listed_message *a, const listed_message *b) {
                return a->part < b->part;
            });
            int total = first.total;
            int complete = 1;
            for (int part = 1; part <= total && complete; part++)
                complete = std::any_of(set.begin(), set.end(),
                                       [part](const listed_message *m) { return m->part == part; });
            if (!complete) {
                char reference[16];
                snprintf(reference, sizeof reference, "%03i", first.reference);
                const char *sender = first.sender.c_str();
                int due = 0, remaining = -1;
                if (wait_minutes > 0) {
                    // A group's wait counts the stamp's years from 2000.
                    const char *stamp = first.stamp.c_str();
                    time_t sent = local_stamp_time(stamp, stamp + first.stamp.find(' ') + 1, 100);
                    long passed = sent < 0 ? 0 : (long)(now - sent) / 60;
                    if (sent >= 0 && now - sent >= (time_t)wait_minutes * 60)
                        due = 1;
                    else
                        remaining = wait_minutes - (int)passed;
                }
                if (due && dev.ms_purge_read) {
                    write_log(5, 0,
                              "Reading message %s from %s partially, all parts not found and "
                              "timeout expired",
                              reference, sender);
                } else if (due) {
                    write_log(5, 0,
                              "Deleting message %s from %s, all parts not found and timeout "
                              "expired",
                              reference, sender);
                    for (const listed_message *m : set)
                        delete_message(m->slot);
                    continue;
                } else {
                    write_log(6, 0, "Skipping message %s from %s, all parts not found", reference, sender);
                    if (remaining >= 0)
                        write_log(7, 0,
                                  "Message %s from %s will be %s after %i minutes unless "
                                  "remaining parts are received",
                                  reference, sender, dev.ms_purge_read ? "read partially" : "deleted",
                                  remaining);
                    continue;
                }
            }
        }
        for (const listed_message *m : set)
            order.push_back(m->slot);
    }
    return order;
}

int listed_pdu(int slot, char *pdu, int size)
{
    pdu[0] = 0;
    if (!handler_state.check_memory_buffer || !handler_state.check_memory_buffer[0])
        return 0;
    if (std::find(unlisted_slots.begin(), unlisted_slots.end(), slot) != unlisted_slots.end())
        return 0;
    for (const char *p = strstr(handler_state.check_memory_buffer, "+CMGL:"); p;
         p = strstr(p + 6, "+CMGL:")) {
        char *after = nullptr;
        long number = strtol(p + 6, &after, 10);
        if (after == p + 6 || number != slot)
            continue;
        const char *line = strchr(p, '\r');
        if (!line)
            return 0;
        line++;
        if (*line == '\n')
            line++;
        const char *end = strchr(line, '\r');
        if (!end || end - line >= size || end == line)
            return 0;
        memcpy(pdu, line, (size_t)(end - line));
        pdu[end - line] = 0;
        return 1;
    }
    return 0;
}

int check_memory(int *used, int *max, char *read_list, int read_size, char *delete_list, int delete_size)
{
    if (!handler_state.check_memory_buffer || handler_state.check_memory_buffer_size == 0)
        return 0;
    *used = 1;
    *max = 10;
    handler_state.check_memory_buffer[0] = 0;
    unlisted_slots.clear();
    read_list[0] = 0;
    delete_list[0] = 0;
    device_settings_record &dev = current_device();
    if (dev.pdu_from_file[0]) {
        char path[PICKUP_PATH_SIZE];
        copy_text(path, sizeof path, dev.pdu_from_file);
        if (first_usable_file(path)) {
            // Where others can write, a link or a FIFO may stand in the file's place.
            unique_fd file(sys_open_checked(path, O_RDONLY));
            if (file) {
                write_log(6, 0, "Found an incoming message file %s", path);
                return 1;
            }
            write_log(3, 1, "Cannot open the incoming message file %s: %s", path, strerror(errno));
        }
    }
    if (dev.modem_disabled) {
        write_log(7, 0, "check_memory, 0 because modem_disabled");
        *used = 0;
        return 1;
    }
    write_log(6, 0, "Checking memory size");
    switch (dev.check_memory_method) {
    case 2: return check_by_delete_test(used, read_list, read_size);
    case 3:
    case 4:
    case 31:
    case 41:
    case 5:
        return check_by_listing(dev.check_memory_method, used, read_list, read_size, delete_list,
                                delete_size);
    default: return check_by_memory_status(dev.check_memory_method, used, max);
    }
}
