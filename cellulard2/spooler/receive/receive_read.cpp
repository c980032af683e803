#include "spooler/receive/receive_read.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <unistd.h>
#include <string>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "modem/modem.h"
#include "spooler/msgfiles/pickup.h"
#include "spooler/receive/receive_find.h"
#include "spooler/receive/received_file.h"

namespace {

enum { WRITTEN_MEMORY_MAX = 1024 };
std::deque<std::string> written_messages;

// Trims a line of the test file the way both scans want it.
void clean_line(char *line)
{
    for (char *p = line; (p = strchr(p, '\r'));)
        copy_overlapping(p, p + 1);
    trim_spaces(line);
    remove_control_chars(line);
    trim_spaces(line);
}

int read_message_file(const char *path, char *header, char *pdu)
{
    // Where others can write, a link or a FIFO may stand in the file's place.
    FILE *file = sys_open_stream_checked(path);
    if (!file) {
        write_log(3, 1, "Cannot open the incoming message file %s: %s", path, strerror(errno));
        return 0;
    }
    write_log(6, 0, "Reading an incoming message from file %s", path);
    int result = FILE_MESSAGE_SLOT;
    char line[1024];
    int found = 0;
    while (fgets(line, sizeof line, file)) {
        clean_line(line);
        if (strncmp(line, "PDU: ", 5) == 0 || strncmp(line, "PDU:_", 5) == 0) {
            copy_text(pdu, STORED_LINE_SIZE, line + 5);
            found = 1;
            break;
        }
    }
    if (!found) {
        rewind(file);
        char lines[2][1024];
        int count = 0;
        while (count < 2 && fgets(line, sizeof line, file)) {
            clean_line(line);
            if (!line[0] || line[0] == '#')
                continue;
            copy_text(lines[count++], sizeof lines[0], line);
        }
        const char *pdu_line = "";
        if (count == 2) {
            copy_text(header, STORED_LINE_SIZE, lines[0]);
            pdu_line = lines[1];
        } else if (count == 1) {
            pdu_line = lines[0];
        }
        const char *word = strrchr(pdu_line, ' ');
        copy_text(pdu, STORED_LINE_SIZE, word ? word + 1 : pdu_line);
        if (!pdu[0]) {
            write_log(2, 0, "Syntax error in the incoming message file.");
            header[0] = 0;
            result = -1;
        }
    }
    fclose(file);
    // Read once, whether usable or not: the test file is consumed.
    if (sys_unlink(path) != 0)
        write_log(3, 1, "Cannot remove %s: %s", path, strerror(errno));
    return result;
}

// Turns every LF into CR and collapses runs of CR.
void normalise_answer(char *answer)
{
    char *out = answer;
    for (const char *in = answer; *in; in++) {
        char c = *in == '\n' ? '\r' : *in;
        if (c == '\r' && out > answer && out[-1] == '\r')
            continue;
        *out++ = c;
    }
    *out = 0;
}

void copy_clean(char *dst, const char *from, const char *to)
{
    size_t n = (size_t)(to - from);
    if (n > STORED_LINE_SIZE - 1)
        n = STORED_LINE_SIZE - 1;
    memcpy(dst, from, n);
    dst[n] = 0;
    trim_spaces(dst);
    remove_control_chars(dst);
    trim_spaces(dst);
}

// Unusable answers by slot. A garbled read may pass, so a slot is read again
// on later passes; after SLOT_TRIES it is left until the next start.
enum { SLOT_TRIES = 3 };
std::map<int, int> slot_faults;

void skip_slot(int slot, const char *why, int tries)
{
    int n = ++slot_faults[slot];
    if (n < tries) {
        write_log(4, 1, "Message %i gives no usable answer (%s); it is read again in the next pass (%i of %i)",
                  slot, why, n, tries);
        return;
    }
    slot_faults[slot] = SLOT_TRIES;
    write_log(3, 1,
              "Message %i gives no usable answer (%s); it stays on the modem and is skipped until the next start",
              slot, why);
}

}   // namespace

int messages_are_kept()
{
    return global_settings.keep_messages || current_device().keep_messages;
}

int read_stored_message(int slot, char *header, char *pdu)
{
    header[0] = 0;
    pdu[0] = 0;
    device_settings_record &dev = current_device();
    if (slot == 1 && dev.pdu_from_file[0]) {
        char path[PICKUP_PATH_SIZE];
        copy_text(path, sizeof path, dev.pdu_from_file);
        if (first_usable_file(path)) {
            int result = read_message_file(path, header, pdu);
            if (result)
                return result;
        }
    }
    if (dev.modem_disabled) {
        write_log(2, 0, "Cannot try to get stored message %i, MODEM IS DISABLED", slot);
        return -1;
    }
    if (slot_faults.count(slot) && slot_faults[slot] >= SLOT_TRIES) {
        write_log(7, 0, "Message %i is skipped until the next start", slot);
        return -1;
    }
    write_log(6, 0, "Trying to get stored message %i", slot);
    char command[32];
    snprintf(command, sizeof command, "AT+CMGR=%i\r", slot);
    char answer[1024];
    answer_outcome outcome =
        modem_exchange(command, answer, sizeof answer, TIMEOUT_CMGR, "(\\+CMGR:.*OK)|(ERROR)|(OK)").outcome;
    if (answer_discarded_bytes() > 0) {
        // An answer that was junk once is junk every pass: the other slots go first.
        skip_slot(slot, "an answer line longer than any message", 1);
        return -1;
    }
    if (outcome == ANSWER_TIMEOUT || outcome == ANSWER_TERMINATING)
        return -2;
    normalise_answer(answer);
    if (strstr(answer, ",,0\r"))
        return SLOT_EMPTY;
    if (outcome == ANSWER_ERROR)
        return -3;
    const char *start = strstr(answer, "+CMGR:");
    const char *end = start ? strchr(start, '\r') : nullptr;
    if (!start && outcome == ANSWER_OK)
        return SLOT_EMPTY;   // a bare OK: nothing stored there
    if (!start || !end)
        return -1;
    const char *pdu_start = end + 1;
    const char *pdu_end = *pdu_start ? strchr(pdu_start + 1, '\r') : nullptr;
    if (!pdu_end)
        return -1;
    copy_clean(header, start, end);
    copy_clean(pdu, pdu_start, pdu_end);
    // A header without its PDU line would take the final result code for one:
    // with OK as the outcome, its line is the answer's last.
    if (!pdu[0] || (outcome == ANSWER_OK && !pdu_end[1])) {
        header[0] = 0;
        pdu[0] = 0;
        return -1;
    }
    // Only a hex line of the header's length is the message: anything else
    // must never lead to the deletion of the message it stands for.
    const char *problem = stored_pdu_problem(header, header + strlen(header), pdu, pdu + strlen(pdu));
    if (problem) {
        header[0] = 0;
        pdu[0] = 0;
        skip_slot(slot, problem, SLOT_TRIES);
        return -1;
    }
    slot_faults.erase(slot);
    return slot;
}

int delete_message(int slot)
{
    if (slot == FILE_MESSAGE_SLOT)
        return 1;
    if (messages_are_kept()) {
        write_log(6, 0, "Keeping message %i", slot);
        return 1;
    }
    write_log(6, 0, "Deleting message %i", slot);
    char command[32];
    snprintf(command, sizeof command, "AT+CMGD=%i\r", slot);
    char answer[500];
    answer[0] = 0;
    for (int attempt = 0; attempt < 2; attempt++) {
        if (attempt && sleep_seconds(global_settings.errorsleeptime))
            break;
        if (modem_exchange(command, answer, sizeof answer, TIMEOUT_CMGD, OK_OR_ERROR).outcome == ANSWER_OK)
            return 1;
    }
    if (!answer[0]) {
        log_alarm(3, "Modem did not answer when trying to delete message %i", slot);
        return 0;
    }
    char shown[400];
    copy_text(shown, sizeof shown, answer);
    replace_line_breaks(shown, ' ');
    trim_spaces(shown);
    log_alarm(3, "Modem answered %s when trying to delete message %i", shown, slot);
    return 0;
}

void delete_message_list(char *list, std::vector<int> *failed)
{
    int kept = messages_are_kept();
    for (const char *p = list; *p;) {
        int slot = atoi(p);
        const char *comma = strchr(p, ',');
        p = comma ? comma + 1 : p + strlen(p);
        if (slot == FILE_MESSAGE_SLOT)
            continue;
        if (kept) {
            write_log(6, 0, "Keeping message %i", slot);
            continue;
        }
        write_log(6, 0, "Deleting message %i", slot);
        char command[32];
        snprintf(command, sizeof command, "AT+CMGD=%i\r", slot);
        char answer[500];
        answer[0] = 0;
        answer_outcome outcome =
            modem_exchange(command, answer, sizeof answer, TIMEOUT_CMGD, OK_OR_ERROR).outcome;
        if (failed && outcome != ANSWER_OK)
            failed->push_back(slot);
    }
    list[0] = 0;
}

namespace {

std::string written_key(int memory, int slot, const char *pdu)
{
    return std::to_string(memory) + ":" + std::to_string(slot) + ":" + pdu;
}

// The record of this handler's written-but-not-deleted messages, one key a
// line, beside the files it stands for: a restart must not write them again.
std::string written_record_path()
{
    return std::string(global_settings.incoming) + "/" WRITTEN_RECORD_PREFIX + current_device().name;
}

// The record the list was read from: another incoming directory is another record.
std::string loaded_record;
// The message being written and the name its file gets: recorded before the
// file appears, so a kill in between leaves either no file or a known one.
std::string pending_key, pending_path;

void load_written_record()
{
    if (!global_settings.incoming[0] || written_record_path() == loaded_record)
        return;
    loaded_record = written_record_path();
    written_messages.clear();
    std::string text;
    if (sys_read_file(loaded_record.c_str(), text, 1u << 20, true) < 0) {
        // Anyone may plant a link, a FIFO or a file of their own here.
        if (errno != ENOENT) {
            std::string aside = loaded_record + ".set-aside";
            write_log(3, 1, "The record %s is not used (%s); it is set aside as %s", loaded_record.c_str(),
                      sys_error(), aside.c_str());
            if (sys_rename(loaded_record.c_str(), aside.c_str()) < 0)
                sys_unlink_quietly(loaded_record.c_str());
        }
        return;
    }
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.compare(0, 2, "?\t") == 0) {
            // Stopped while its file was written: written only if the file is there.
            size_t tab = line.find('\t', 2);
            if (tab == std::string::npos || !received_file_exists(line.substr(2, tab - 2)))
                continue;
            write_log(5, 0, "The file %s was written just before the stop; its message is only deleted",
                      line.substr(2, tab - 2).c_str());
            line = line.substr(tab + 1);
        }
        if (!line.empty() && written_messages.size() < WRITTEN_MEMORY_MAX)
            written_messages.push_back(line);
    }
    if (!written_messages.empty())
        write_log(5, 0, "%zu message(s) were written before the restart and wait for their deletion",
                  written_messages.size());
}

void save_written_record()
{
    if (!global_settings.incoming[0])
        return;
    std::string path = written_record_path();
    if (written_messages.empty() && pending_path.empty()) {
        if (sys_unlink(path.c_str()) < 0 && errno != ENOENT)
            write_log(3, 1, "Cannot remove %s: %s", path.c_str(), sys_error());
        return;
    }
    std::string text;
    for (const std::string &key : written_messages)
        text += key + "\n";
    if (!pending_path.empty())
        text += "?\t" + pending_path + "\t" + pending_key + "\n";
    // Mode and owner are the engine's own: whatever stands at the path tells nothing.
    if (write_fresh_file(path.c_str(), text.data(), text.size(), 0644) < 0)
        write_log(3, 1, "Cannot record the written messages in %s: a restart may write them again",
                  path.c_str());
}

void announce_written_file(const char *path)
{
    if (pending_key.empty())
        return;
    pending_path = path;
    save_written_record();
}

void clear_pending()
{
    set_received_file_announcer(nullptr);
    pending_key.clear();
    pending_path.clear();
}

}   // namespace

void begin_written_message(int memory, int slot, const char *pdu)
{
    load_written_record();
    pending_key = written_key(memory, slot, pdu);
    pending_path.clear();
    set_received_file_announcer(announce_written_file);
}

void end_written_message()
{
    int had_path = !pending_path.empty();
    clear_pending();
    if (had_path)
        save_written_record();
}

int message_already_written(int memory, int slot, const char *pdu)
{
    load_written_record();
    std::string key = written_key(memory, slot, pdu);
    for (const std::string &p : written_messages)
        if (p == key)
            return 1;
    return 0;
}

void remember_written_message(int memory, int slot, const char *pdu)
{
    clear_pending();
    if (message_already_written(memory, slot, pdu))
        return;
    if (written_messages.size() >= WRITTEN_MEMORY_MAX)
        written_messages.pop_front();
    written_messages.push_back(written_key(memory, slot, pdu));
    save_written_record();
}

void forget_written_message(int memory, int slot, const char *pdu)
{
    load_written_record();
    std::string key = written_key(memory, slot, pdu);
    for (auto it = written_messages.begin(); it != written_messages.end(); ++it)
        if (*it == key) {
            written_messages.erase(it);
            save_written_record();
            return;
        }
}

void forget_all_written_messages()
{
    loaded_record = global_settings.incoming[0] ? written_record_path() : "";
    if (written_messages.empty())
        return;
    written_messages.clear();
    save_written_record();
}

namespace {

// Forgets every recorded key that begins with prefix.
void forget_written_keys(const char *prefix)
{
    load_written_record();
    size_t n = strlen(prefix), before = written_messages.size();
    // One turn through the list, in order, leaving out those keys.
    for (size_t i = 0; i < before; i++) {
        std::string key = std::move(written_messages.front());
        written_messages.pop_front();
        if (strncmp(key.c_str(), prefix, n) != 0)
            written_messages.push_back(std::move(key));
    }
    if (written_messages.size() != before)
        save_written_record();
}

}   // namespace

void forget_written_messages_of(int memory)
{
    char prefix[16];
    snprintf(prefix, sizeof prefix, "%i:", memory);
    forget_written_keys(prefix);
}

void forget_written_slot(int memory, int slot)
{
    char prefix[32];
    snprintf(prefix, sizeof prefix, "%i:%i:", memory, slot);
    forget_written_keys(prefix);
}
