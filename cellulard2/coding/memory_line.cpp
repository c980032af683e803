#include "coding/memory_line.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "coding/pdu.h"
#include "coding/udh.h"
#include "foundation/log.h"

namespace {

// Letter of the first privileged prefix the sender begins with, 'Z' when none.
char priority_letter(const char *sender, const char *list)
{
    if (!list)
        return 'Z';
    int index = 0;
    for (const char *entry = list; *entry && index < 26; entry += strlen(entry) + 1, index++)
        if (strncmp(sender, entry, strlen(entry)) == 0)
            return (char)('A' + index);
    return 'Z';
}

int refuse(int result, const char *format, int slot)
{
    char text[128];
    snprintf(text, sizeof(text), format, slot);
    write_log_text(3, 1, text);
    return result;
}

}   // namespace

int memory_sort_line(char *buffer, int size, const char *pdu, int slot, const memory_line_options &options)
{
    static char text[DECODE_TEXT_SIZE];
    static decoded_pdu d;
    decode_received_pdu(pdu, options.decode, d, text);
    const char *sender = d.sender, *udh = d.udh;
    // The slot's column is three digits wide; a wider number would shift the key.
    if (d.decoding_error || slot < 0 || slot > 999)
        return refuse(1, "Message %i, unsupported PDU.", slot);
    int reference = 999, parts = 1, part = 1;
    if (udh[0]) {
        int kind = get_concatenation(udh, &reference, &parts, &part);
        if (kind < 0)
            return refuse(2, "Message %i, error while checking UDH_DATA.", slot);
        if (kind == 0)
            reference = 999, parts = 1, part = 1;
        // A 16-bit reference keeps its last three digits, so the columns stay put.
        else
            reference %= 1000;
    }
    if (strlen(sender) > 32)
        return refuse(3, "Message %i, too long sender field.", slot);
    size_t used = strlen(buffer);
    if (size < 0 || used + MEMORY_LINE_LENGTH + 1 > (size_t)size)
        return refuse(4, "Message %i, not enough storage space.", slot);
    char padded[33];   // the sender has at most 32 characters (checked above): whole
    snprintf(padded, sizeof(padded), "%-32.32s", sender);
    char line[MEMORY_LINE_LENGTH + 8];
    snprintf(line, sizeof(line), "%.03i %c %-8.8s %-8.8s %s%.03i %.03i/%.03i %c\n", slot,
             priority_letter(sender, options.priviledged_numbers), d.date, d.time, padded, reference,
             part % 1000, parts % 1000, d.is_report ? 'r' : 'i');
    memcpy(buffer + used, line, MEMORY_LINE_LENGTH);
    buffer[used + MEMORY_LINE_LENGTH] = 0;
    return 0;
}

void sort_memory_lines(char *buffer)
{
    size_t length = strlen(buffer);
    size_t lines = length / MEMORY_LINE_LENGTH;
    if (lines < 2)
        return;
    std::vector<std::string> all;
    all.reserve(lines);
    for (size_t i = 0; i < lines; i++)
        all.emplace_back(buffer + i * MEMORY_LINE_LENGTH, MEMORY_LINE_LENGTH);
    std::stable_sort(all.begin(), all.end(), [](const std::string &a, const std::string &b) {
        return a.compare(MEMORY_KEY_OFFSET, MEMORY_KEY_LENGTH, b, MEMORY_KEY_OFFSET, MEMORY_KEY_LENGTH) < 0;
    });
    for (size_t i = 0; i < lines; i++)
        memcpy(buffer + i * MEMORY_LINE_LENGTH, all[i].data(), MEMORY_LINE_LENGTH);
}
