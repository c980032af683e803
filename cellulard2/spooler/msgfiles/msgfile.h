// Message file format: header lines, one empty line, the body. Every reader
// of the engine finds lines and the end of the header through this module, so
// that all of them agree on where the header ends.
#pragma once

#include <cstddef>
#include <cstdio>

enum {
    HEADER_LINE_SIZE = 756,     // outgoing header line buffer, line feed included
    BODY_SIZE = 39016,          // bytes of a body read at most
    BODY_BUFFER_SIZE = 39017,   // body text plus its NUL
    HEX_DATA_MAX = 39015,       // data bytes of a hex body at most
    MACRO_LIST_SIZE = 4096,
};

// One line of a message file. The text holds at most size-1 bytes of the line
// (line feed included when it fits); the rest of a longer line is read and
// dropped, so it never turns into a line of its own.
struct msgfile_line {
    size_t length;   // bytes kept in the buffer
    int cut;         // the line was longer than the buffer
    int blank;       // the whole line holds only blanks, tabs, CR and LF
};

// Reads the next line into buf. Returns 0 at the end of the file, else 1.
int msgfile_read_line(FILE *file, char *buf, size_t size, msgfile_line *line);
// The same for a file held in memory: the line at data[*at], before data[length];
// *at moves past it.
int msgfile_scan_line(const char *data, size_t length, size_t *at, char *buf, size_t size, msgfile_line *line);

// The UTF-8 byte-order mark an outgoing file may begin with.
extern const char msgfile_bom[3];
