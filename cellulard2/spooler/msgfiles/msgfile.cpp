#include "spooler/msgfiles/msgfile.h"

const char msgfile_bom[3] = {'\xEF', '\xBB', '\xBF'};

static int blank_byte(int c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One rule for both readers: next() gives the following byte, or EOF.
template <typename NextByte> static int read_line_from(NextByte next, char *buf, size_t size, msgfile_line *line)
{
    size_t n = 0;
    int blank = 1, cut = 0, any = 0, c;
    while ((c = next()) != EOF) {
        any = 1;
        if (!blank_byte(c))
            blank = 0;
        if (n + 1 < size)
            buf[n++] = (char)c;
        else
            cut = 1;
        if (c == '\n')
            break;
    }
    if (size > 0)
        buf[n] = 0;
    if (line) {
        line->length = n;
        line->cut = cut;
        line->blank = blank;
    }
    return any;
}

int msgfile_read_line(FILE *file, char *buf, size_t size, msgfile_line *line)
{
    return read_line_from([file] { return getc_unlocked(file); }, buf, size, line);
}

int msgfile_scan_line(const char *data, size_t length, size_t *at, char *buf, size_t size, msgfile_line *line)
{
    return read_line_from([&]() -> int { return *at < length ? (unsigned char)data[(*at)++] : EOF; }, buf,
                          size, line);
}
