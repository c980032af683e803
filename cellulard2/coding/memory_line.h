// Memory lines: one fixed-width, sortable line per message listed from the
// modem's storage (slot, priority, time stamp, sender, concatenation), so
// that messages are read by priority, age and part order.
#pragma once

#include "coding/pdu.h"

enum {
    MEMORY_LINE_LENGTH = 70,   // line feed included
    MEMORY_KEY_OFFSET = 4,
    MEMORY_KEY_LENGTH = 63,
};

// What a memory line is made with; the caller fills it from the modem's settings.
struct memory_line_options {
    // Sender prefixes (NUL-separated, empty-terminated): the first gives priority A.
    const char *priviledged_numbers = "";
    pdu_decode_options decode;
};

// Appends the line of one PDU to buffer (NUL-terminated text of size bytes).
// 0 line added; 1 unsupported PDU; 2 unreadable header; 3 sender above 32
// characters; 4 no room. Each failure is logged at level 3 as trouble.
int memory_sort_line(char *buffer, int size, const char *pdu, int slot, const memory_line_options &options);
// Sorts the lines by their key (offsets 4 to 66), oldest first within a priority.
void sort_memory_lines(char *buffer);
