#include "coding/parts.h"

#include "coding/gsm_tables.h"

namespace {

// Length of the piece that starts at from: as many whole characters as fit.
int piece_length(const char *text, int length, int from, int capacity)
{
    int i = from;
    while (i < length) {
        int width = text[i] == GSM_ESCAPE && i + 1 < length ? 2 : 1;
        if (i - from + width > capacity)
            break;
        i += width;
    }
    return i - from;
}

int ucs2_piece_length(const char *text, int length, int from, int capacity)
{
    int n = length - from < capacity ? length - from : capacity;
    n &= ~1;
    if (n >= 4 && from + n < length) {
        unsigned char high = (unsigned char)text[from + n - 2];
        if (high >= 0xD8 && high <= 0xDB)
            n -= 2;
    }
    if (n == 0 && from < length)
        n = length - from;   // an odd last octet
    return n;
}

}   // namespace

int count_ucs2_parts(const char *text, int length, int capacity)
{
    if (capacity < 4)
        return 0;
    int parts = 0;
    for (int from = 0; from < length; parts++)
        from += ucs2_piece_length(text, length, from, capacity);
    return parts;
}

int split_ucs2_part(const char **start, const char *text, int length, int capacity, int n)
{
    *start = text + length;
    if (capacity < 4 || n < 0)
        return 0;
    int from = 0;
    for (int part = 0; from < length; part++) {
        int piece = ucs2_piece_length(text, length, from, capacity);
        if (part == n) {
            *start = text + from;
            return piece;
        }
        from += piece;
    }
    return 0;
}

int count_message_parts(const char *text, int length, int *reserve, int mode, int *flag)
{
    if (flag)
        *flag = 0;
    if (length <= 160 - *reserve)
        return 1;
    if (mode == 3)
        *reserve = *reserve == 0 ? 7 : *reserve == 8 ? 14 : 11;
    int capacity = 160 - *reserve;
    if (capacity < 2)
        return 0;
    int parts = 0;
    for (int from = 0; from < length; parts++)
        from += piece_length(text, length, from, capacity);
    if (flag && parts >= 2)
        *flag = 1;
    return parts;
}

int split_message_part(const char **start, const char *text, int length, int reserve, int n)
{
    int capacity = 160 - reserve;
    *start = text + length;
    if (capacity < 2 || n < 0)
        return 0;
    int from = 0;
    for (int part = 0; from < length; part++) {
        int piece = piece_length(text, length, from, capacity);
        if (part == n) {
            *start = text + from;
            return piece;
        }
        from += piece;
    }
    return 0;
}
