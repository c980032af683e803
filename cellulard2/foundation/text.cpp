#include "foundation/text.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "foundation/header_names.h"

static int is_control_byte(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

char *trim_spaces(char *text)
{
    char *out = text;
    const char *in = text;
    while (*in && (*in == ' ' || is_control_byte((unsigned char)*in)))
        in++;
    for (; *in; in++)
        if (*in != '\r')
            *out++ = *in;
    *out = 0;
    while (out > text && (out[-1] == ' ' || is_control_byte((unsigned char)out[-1])))
        *--out = 0;
    return text;
}

char *remove_control_chars(char *text)
{
    char *out = text;
    for (const char *in = text; *in; in++)
        if ((unsigned char)*in >= 0x20)
            *out++ = *in;
    *out = 0;
    return text;
}

char *strip_line_end(char *text)
{
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n'))
        text[--n] = 0;
    return text;
}

char *remove_empty_lines(char *text)
{
    char *out = text;
    for (const char *in = text; *in; in++) {
        if (*in == '\n' && (out == text || out[-1] == '\n'))
            continue;
        *out++ = *in;
    }
    *out = 0;
    return text;
}

char *copy_overlapping(char *dst, const char *src)
{
    memmove(dst, src, strlen(src) + 1);
    return dst;
}

int hex_digit_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

int is_blank_char(int c)
{
    return c == ' ' || c == '\t';
}

int line_is_blank(const char *text)
{
    for (; *text; text++)
        if (!strchr(" \t\r\n", *text))
            return 0;
    return 1;
}

int append_to_heap_text(char **buffer, const char *text, const char *separator)
{
    size_t old_len = *buffer ? strlen(*buffer) : 0;
    size_t text_len = text ? strlen(text) : 0;
    size_t sep_len = separator ? strlen(separator) : 0;
    char *grown = (char *)realloc(*buffer, old_len + text_len + sep_len + 1);
    if (!grown)
        return 0;
    memcpy(grown + old_len, text ? text : "", text_len);
    memcpy(grown + old_len + text_len, separator ? separator : "", sep_len);
    grown[old_len + text_len + sep_len] = 0;
    *buffer = grown;
    return 1;
}

int yes_no(const char *text)
{
    int decided = language_yes_no(text);
    if (decided >= 0)
        return decided;
    if (strchr("1yYtT", text[0]) && text[0])
        return 1;
    if (strncmp(text, "on", 2) == 0 || strncmp(text, "On", 2) == 0)
        return 1;
    return 0;
}

int yes_no_check(const char *text)
{
    static const char *const yes_words[] = {"yes", "y", "true", "t", "on", "1"};
    static const char *const no_words[] = {"no", "n", "false", "f", "off", "0"};
    char word[16];
    copy_text(word, sizeof word, text);
    trim_spaces(word);
    for (const char *w : yes_words)
        if (strcasecmp(word, w) == 0)
            return 1;
    for (const char *w : no_words)
        if (strcasecmp(word, w) == 0)
            return 0;
    return -1;
}

// Unit word index in "min hour day week month year" for a prefix of one of them.
static int unit_of(const char *word)
{
    static const char *const units[] = {"min", "hour", "day", "week", "month", "year"};
    size_t n = strlen(word);
    if (n == 0)
        return -1;
    for (int i = 0; i < 6; i++)
        if (strncmp(units[i], word, n) == 0 || (strncmp(word, units[i], strlen(units[i])) == 0))
            return i;
    return -1;
}

enum { U_MIN, U_HOUR, U_DAY, U_WEEK, U_MONTH, U_YEAR };

static int validity_of(long n, int unit, int fallback)
{
    // Each step either gives the code or rewrites n in a smaller or larger unit.
    for (int guard = 0; guard < 8; guard++) {
        if (n < 1)
            return fallback;
        switch (unit) {
        case U_MIN:
            if (n < 5)
                return 0;
            if (n <= 720)
                return (int)(n / 5 - 1);
            n /= 60;
            unit = U_HOUR;
            break;
        case U_HOUR:
            if (n <= 12) {
                n *= 60;
                unit = U_MIN;
            } else if (n <= 24) {
                return (int)((n - 12) * 2 + 143);
            } else {
                n /= 24;
                unit = U_DAY;
            }
            break;
        case U_DAY:
            if (n == 1) {
                n = 24;
                unit = U_HOUR;
            } else if (n <= 34) {
                return (int)((n < 30 ? n : 30) + 166);
            } else {
                n /= 7;
                unit = U_WEEK;
            }
            break;
        case U_WEEK:
            if (n <= 4) {
                n *= 7;
                unit = U_DAY;
            } else {
                return (int)((n < 63 ? n : 63) + 192);
            }
            break;
        case U_MONTH:
            n = (n == 12) ? 365 : n * 30;
            unit = U_DAY;
            break;
        case U_YEAR:
            if (n == 1) {
                n = 52;
                unit = U_WEEK;
            } else {
                return 255;
            }
            break;
        default: return fallback;
        }
    }
    return fallback;
}

int parse_validity(const char *text, int fallback)
{
    char buffer[100];
    copy_text(buffer, sizeof buffer, text ? text : "");
    for (char *p = buffer; *p; p++)
        *p = (*p == '\t') ? ' ' : (char)tolower((unsigned char)*p);
    trim_spaces(buffer);
    if (!buffer[0])
        return fallback;

    size_t digits = strspn(buffer, "0123456789");
    if (buffer[digits] == 0) {
        if (digits > 3)
            return fallback;
        int value = atoi(buffer);
        return value <= 255 ? value : fallback;
    }

    char first[100];
    size_t word_len = strcspn(buffer, " ");
    copy_text(first, word_len + 1 < sizeof first ? word_len + 1 : sizeof first, buffer);
    long n;
    int unit;
    if (digits == 0 && unit_of(first) >= 0) {
        n = 1;
        unit = unit_of(first);
    } else {
        char *end;
        n = strtol(buffer, &end, 10);
        if (end == buffer)
            return fallback;
        while (*end == ' ')
            end++;
        char word[100];
        copy_text(word, strcspn(end, " ") + 1 < sizeof word ? strcspn(end, " ") + 1 : sizeof word, end);
        unit = unit_of(word);
        if (unit < 0)
            return fallback;
    }
    // A million of any unit is past the longest validity (63 weeks): the same
    // code, and the unit arithmetic stays within range.
    if (n > 1000000)
        n = 1000000;
    return validity_of(n, unit, fallback);
}

std::string shell_quote(const char *text)
{
    std::string quoted = "'";
    for (const char *p = text ? text : ""; *p; p++) {
        if (*p == '\'')
            quoted += "'\\''";
        else
            quoted += *p;
    }
    quoted += '\'';
    return quoted;
}

size_t copy_text(char *dst, size_t size, const char *src)
{
    size_t len = strlen(src);
    if (size == 0)
        return len;
    size_t n = len < size - 1 ? len : size - 1;
    memmove(dst, src, n);
    dst[n] = 0;
    return len;
}

int prefix_list_match(const char *list, const char *number)
{
    for (const char *entry = list; entry[0]; entry += strlen(entry) + 1)
        if (strncmp(number, entry, strlen(entry)) == 0)
            return 1;
    return 0;
}
