/*
 * Converts SMS text between UTF-8, ISO-8859-15, UCS-2 and GSM codes held one per byte. The
 * conversions meet at the Unicode value: utf8_next or iso_to_unicode reads a character, the GSM
 * tables map it, and utf8_put or unicode_to_iso writes it. Towards GSM the locking table is tried
 * before the single shift table, whose codes need GSM_ESCAPE in front; gsm_unicode_at undoes this
 * for both functions that read GSM. Functions with a single buffer convert in place and, except
 * ucs2_to_iso, build the result apart first, because it can outgrow the input not yet read.
 */
#include "coding/charset.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "coding/gsm_tables.h"
#include "foundation/log.h"
#include "foundation/text.h"

// Stops the build when a table is added to one list of languages but not to the other.
static_assert((int)LANGUAGE_COUNT == (int)LANGUAGE_NAME_COUNT, "one id space for the shift tables");

namespace {

// ISO-8859-15 bytes that differ from ISO-8859-1.
const struct {
    // The byte does double duty: it is the ISO-8859-15 code, and its value is also the Unicode
    // number of the ISO-8859-1 character that lost its place.
    unsigned char byte;
    uint16_t unicode;
} iso15_changes[] = {{0xA4, 0x20AC}, {0xA6, 0x0160}, {0xA8, 0x0161}, {0xB4, 0x017D},
                     {0xB8, 0x017E}, {0xBC, 0x0152}, {0xBD, 0x0153}, {0xBE, 0x0178}};

// The value 0xFFFFFFFF stands for a malformed byte and leaves out the U+ part. The index counts
// characters from 1, as in "Cannot convert 3. character Ж (U+0416) to GSM."
void note_missing(int index, const char *shown, uint32_t unicode, char **notes)
{
    char code[24] = "";
    if (unicode != 0xFFFFFFFFu)
        snprintf(code, sizeof(code), " (U+%04X)", (unsigned)unicode);
    // Large enough for any notice: the callers pass at most 15 bytes of shown text, and the whole
    // line then stays below 100.
    char line[128];
    snprintf(line, sizeof(line), "NOTICE: Cannot convert %i. character %s%s to GSM.", index, shown, code);
    // Debug level: a long text can hold hundreds of them; the notes keep them all.
    write_log_text(7, 0, line);
    if (notes)
        append_to_heap_text(notes, line, "\n");
}

// Character index, its printable form and its value for a notice.
void describe_char(const unsigned char *text, size_t start, size_t end, int32_t unicode, char *shown,
                   size_t size)
{
    // Malformed input and control characters are shown as a hex byte, so they cannot disturb the
    // log line. One byte is enough, since utf8_next steps over a malformed sequence one byte at a
    // time.
    if (unicode < 0 || unicode < 0x20) {
        snprintf(shown, size, "0x%02X", text[start]);
        return;
    }
    size_t n = end - start;
    if (n >= size)
        n = size - 1;
    memcpy(shown, text + start, n);
    shown[n] = 0;
}

}   // namespace

// A negative id means not set. A message pair of (-1, 3) becomes (0, 3), (1, -1) becomes (1, 1),
// and (-1, -1) falls back to the modem's pair. A message that sets 0 keeps the default tables
// whatever the modem has.
int resolve_shift_languages(int *language, int *language_ext, int modem_language, int modem_language_ext)
{
    int lock, single;
    // The message's pair, else the modem's: a lone single shift table goes
    // with the default locking table.
    for (int modem = 0; modem < 2; modem++) {
        lock = modem ? modem_language : *language;
        single = modem ? modem_language_ext : *language_ext;
        // Must come before the next test: a missing single shift table follows the locking table,
        // so only one that was given explicitly can set lock to 0.
        if (single < 0)
            single = lock;
        if (lock < 0 && single > 0)
            lock = 0;
        if (lock >= 0)
            break;
    }
    // Spanish has no locking table of its own.
    if (lock == 2)
        lock = 0;
    *language = lock;
    *language_ext = single;
    // False when both are the default table or unset, so no shift table is needed.
    return lock > 0 || single > 0;
}

uint32_t iso_to_unicode(unsigned char c)
{
    for (const auto &change : iso15_changes)
        if (change.byte == c)
            return change.unicode;
    // Outside the eight changed places the byte value is the Unicode value.
    return c;
}

// Returns -1 when there is no such byte. U+20AC gives 0xA4, while U+00A4 gives -1, because the
// euro sign has taken its byte.
int unicode_to_iso(uint32_t unicode)
{
    for (const auto &change : iso15_changes) {
        if (change.unicode == unicode)
            return change.byte;
        if (change.byte == unicode)
            return -1;   // ISO-8859-1 only, replaced in -15
    }
    return unicode < 0x100 ? (int)unicode : -1;
}

// Needs *pos < end, as the first byte is read unchecked. Malformed input gives -1 and moves on by
// one byte only, so reading picks up again at the next valid start. As *pos grows on every call,
// the callers' loops end.
int32_t utf8_next(const unsigned char *text, size_t end, size_t *pos)
{
    size_t i = *pos;
    unsigned char c = text[i];
    if (c < 0x80) {
        *pos = i + 1;
        return c;
    }
    int extra;
    uint32_t value;
    // 0xC0 and 0xC1 could only begin overlong forms, so they are left out here and two-byte values
    // need no range check later.
    if (c >= 0xC2 && c <= 0xDF) {
        extra = 1;
        value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        extra = 2;
        value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        extra = 3;
        value = c & 0x07;
    } else {
        *pos = i + 1;
        return -1;
    }
    // The last byte needed is at i + extra. With i = 5, two more bytes and end = 7, that would be
    // byte 7, just past the end, so the sequence counts as cut off.
    if (i + (size_t)extra >= end) {
        *pos = i + 1;
        return -1;
    }
    for (int k = 1; k <= extra; k++) {
        unsigned char cc = text[i + k];
        if ((cc & 0xC0) != 0x80) {
            *pos = i + 1;
            return -1;
        }
        // Each further byte adds six bits: for E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are malformed.
    if ((extra == 2 && value < 0x800) || (extra == 3 && (value < 0x10000 || value > 0x10FFFF)) ||
        (value >= 0xD800 && value <= 0xDFFF)) {
        *pos = i + 1;
        return -1;
    }
    *pos = i + 1 + extra;
    return (int32_t)value;
}

// Writes one to four bytes without a terminating zero and returns their number, so out needs room
// for four. The value is not checked; keeping surrogates out is up to the caller.
int utf8_put(uint32_t u, char *out)
{
    if (u < 0x80) {
        out[0] = (char)u;
        return 1;
    }
    if (u < 0x800) {
        out[0] = (char)(0xC0 | (u >> 6));
        out[1] = (char)(0x80 | (u & 0x3F));
        return 2;
    }
    if (u < 0x10000) {
        out[0] = (char)(0xE0 | (u >> 12));
        out[1] = (char)(0x80 | ((u >> 6) & 0x3F));
        out[2] = (char)(0x80 | (u & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (u >> 18));
    out[1] = (char)(0x80 | ((u >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((u >> 6) & 0x3F));
    out[3] = (char)(0x80 | (u & 0x3F));
    return 4;
}

// Uses only the default tables and does not fail: a character without a code becomes "?" and is
// counted in missing. Returns the number of codes, with an escape pair counting as two. When dest
// is full, consumed tells how many source bytes were converted.
int text_to_gsm(const char *source, int length, char *dest, int size, int utf8, int *missing, char **notes,
                int *consumed)
{
    if (missing)
        *missing = 0;
    if (consumed)
        *consumed = 0;
    if (size <= 0)
        return 0;
    const unsigned char *src = (const unsigned char *)source;
    size_t end = length > 0 ? (size_t)length : 0;
    size_t pos = 0;
    int out = 0, index = 0;
    while (pos < end) {
        size_t start = pos;
        int32_t unicode;
        if (utf8)
            unicode = utf8_next(src, end, &pos);
        else
            unicode = (int32_t)iso_to_unicode(src[pos++]);
        index++;
        int code = unicode < 0 ? -1 : gsm_locking_code(0, (uint32_t)unicode);
        int escaped = 0;
        // The single shift table is asked only when the locking table lacks the character, so the
        // shorter code wins.
        if (code < 0 && unicode >= 0) {
            code = gsm_single_shift_code(0, (uint32_t)unicode);
            escaped = code >= 0;
        }
        if (code < 0) {
            char shown[16];
            describe_char(src, start, pos, unicode, shown, sizeof(shown));
            note_missing(index, shown, unicode < 0 ? 0xFFFFFFFFu : (uint32_t)unicode, notes);
            if (missing)
                (*missing)++;
            code = '?';
        }
        // Keeps a byte for the final zero and never splits an escape pair. With size 10 and 8
        // codes written, a plain code still fits, but a pair would need 10 bytes plus the zero, so
        // it stops.
        if (out + 1 + escaped > size - 1)
            break;
        if (escaped)
            dest[out++] = GSM_ESCAPE;
        dest[out++] = (char)code;
        if (consumed)
            *consumed = (int)pos;
    }
    dest[out] = 0;
    return out;
}

// Returns 0 when converted, 1 when a character is in neither table, and 2 for bad sizes or a
// result that does not fit. Text and *length change only on 0, so the caller can still use the
// UTF-8 after a refusal.
int utf8_to_gsm_shifted(char *text, int size, int *length, int *language, int *language_ext, char **notes)
{
    if (size <= 0 || *length < 0)
        return 2;
    // An id outside the tables, negative ones included, means the default table; the caller's
    // variables are left as they are.
    int lock = *language >= 0 && *language < LANGUAGE_COUNT ? *language : 0;
    int single = *language_ext >= 0 && *language_ext < LANGUAGE_COUNT ? *language_ext : 0;
    const unsigned char *src = (const unsigned char *)text;
    size_t end = (size_t)*length;
    // The result can be longer than the input: in the default tables "[" is one byte of UTF-8 but
    // an escape pair in GSM.
    std::string out;
    out.reserve(end + 16);
    int failed = 0, index = 0;
    size_t pos = 0;
    while (pos < end) {
        size_t start = pos;
        int32_t unicode = utf8_next(src, end, &pos);
        index++;
        int code = unicode < 0 ? -1 : gsm_locking_code(lock, (uint32_t)unicode);
        if (code >= 0) {
            out.push_back((char)code);
            continue;
        }
        code = unicode < 0 ? -1 : gsm_single_shift_code(single, (uint32_t)unicode);
        if (code >= 0) {
            out.push_back((char)GSM_ESCAPE);
            out.push_back((char)code);
            continue;
        }
        char shown[16];
        describe_char(src, start, pos, unicode, shown, sizeof(shown));
        note_missing(index, shown, unicode < 0 ? 0xFFFFFFFFu : (uint32_t)unicode, notes);
        // The loop goes on, so the notes list all the missing characters and not just the first.
        failed = 1;
    }
    if (failed)
        return 1;
    if (out.size() > (size_t)size - 1)
        return 2;
    memcpy(text, out.data(), out.size());
    text[out.size()] = 0;
    *length = (int)out.size();
    return 0;
}

// The character of the GSM code, or escape pair, at text[*i] (*i moves to the
// pair's second code); a code that neither table has gives the caller's
// fallback (escaped or not); -1 for an escape that ends the text.
static int32_t gsm_unicode_at(const char *text, int length, int *i, const uint16_t *lock,
                              const uint16_t *single, uint32_t escaped_fallback, uint32_t fallback)
{
    unsigned char c = (unsigned char)text[*i] & 0x7F;
    if (c != GSM_ESCAPE)
        return lock[c] == GSM_NO_CHAR ? (int32_t)fallback : lock[c];
    if (*i + 1 >= length)
        return -1;
    // Moves the caller's index too, so its loop goes on after the pair.
    unsigned char next = (unsigned char)text[++*i] & 0x7F;
    // A code the shift table lacks shows as the locking table's character.
    uint32_t unicode = single[next] != GSM_NO_CHAR ? single[next] : lock[next];
    return (int32_t)(unicode == GSM_NO_CHAR ? escaped_fallback : unicode);
}

// Returns the number of UTF-8 bytes. A negative id selects the default table, and a result longer
// than size - 1 is cut.
int gsm_to_utf8_shifted(char *text, int size, int length, int language, int language_ext)
{
    if (size <= 0)
        return 0;
    const uint16_t *lock = gsm_locking_table(language < 0 ? 0 : language);
    const uint16_t *single = gsm_single_shift_table(language_ext < 0 ? 0 : language_ext);
    std::string out;
    out.reserve((size_t)length * 2 + 4);
    char buf[4];
    for (int i = 0; i < length; i++) {
        // A code neither table has shows as a blank when escaped, else as "?".
        int32_t unicode = gsm_unicode_at(text, length, &i, lock, single, ' ', '?');
        if (unicode < 0)
            break;
        out.append(buf, (size_t)utf8_put((uint32_t)unicode, buf));
    }
    size_t n = out.size();
    if (n > (size_t)size - 1) {
        // out[n] is the first byte dropped; while it is a continuation byte, the character before
        // it would be cut. For "a€" with size 4, n goes from 3 down to 1 and only "a" stays.
        n = (size_t)size - 1;
        while (n > 0 && ((unsigned char)out[n] & 0xC0) == 0x80)
            n--;   // whole characters only
    }
    memcpy(text, out.data(), n);
    text[n] = 0;
    return (int)n;
}

int gsm_to_iso(const char *source, int length, char *dest, int size)
{
    if (size <= 0)
        return 0;
    const uint16_t *lock = gsm_locking_table(0);
    const uint16_t *single = gsm_single_shift_table(0);
    int out = 0;
    for (int i = 0; i < length && out < size - 1; i++) {
        // Taken before the call moves i, so for an escape pair this is the escape itself.
        unsigned char c = (unsigned char)source[i] & 0x7F;
        // A code neither table has is logged below.
        int32_t unicode = gsm_unicode_at(source, length, &i, lock, single, GSM_NO_CHAR, GSM_NO_CHAR);
        if (unicode < 0)
            break;
        // A code without a character and a character without an ISO byte, such as the Greek delta,
        // both end as "?".
        int iso = unicode == GSM_NO_CHAR ? -1 : unicode_to_iso((uint32_t)unicode);
        if (iso < 0) {
            write_log(7, 0, "No ISO-8859-15 character for the GSM code 0x%02X", c);
            iso = '?';
        }
        dest[out++] = (char)iso;   // out never passes i: one byte per code or pair
    }
    dest[out] = 0;
    return out;
}

// Works in place without a copy, since two bytes are read for each one written. An odd last byte
// is ignored. The final zero is written even for length 0, so the buffer needs at least one byte.
int ucs2_to_iso(char *buffer, int length)
{
    int out = 0;
    for (int i = 0; i + 1 < length; i += 2) {
        uint32_t unicode = ((unsigned char)buffer[i] << 8) | (unsigned char)buffer[i + 1];
        int iso = unicode_to_iso(unicode);
        if (unicode >= 0xD800 && unicode <= 0xDBFF && i + 3 < length)
            i += 2;   // one mark per pair
        buffer[out++] = (char)(iso < 0 ? '?' : iso);
    }
    buffer[out] = 0;
    return out;
}

// Returns the number of bytes, at most size - 1, and stops before the first character that does
// not fit. The result is built apart because two bytes of UCS-2 can become three of UTF-8.
int ucs2_to_utf8(char *buffer, int length, int size)
{
    if (size <= 0)
        return 0;
    std::string out;
    out.reserve((size_t)length * 2);
    char buf[4];
    for (int i = 0; i + 1 < length; i += 2) {
        uint32_t unicode = ((unsigned char)buffer[i] << 8) | (unsigned char)buffer[i + 1];
        if (unicode >= 0xD800 && unicode <= 0xDBFF && i + 3 < length) {
            uint32_t low = ((unsigned char)buffer[i + 2] << 8) | (unsigned char)buffer[i + 3];
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                unicode = 0x10000 + ((unicode - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            }
        }
        if (unicode >= 0xD800 && unicode <= 0xDFFF)
            unicode = 0xFFFD;   // lone surrogate
        int n = utf8_put(unicode, buf);
        if (out.size() + (size_t)n > (size_t)size - 1)
            break;
        out.append(buf, (size_t)n);
    }
    memcpy(buffer, out.data(), out.size());
    buffer[out.size()] = 0;
    return (int)out.size();
}

// Returns the length in bytes, or -1 with the buffer unchanged when the result is larger than
// size. Callers must go by that length: UCS-2 holds zero bytes within the text, and a result that
// fills the buffer exactly gets no final zero.
int utf8_to_ucs2_length(char *buffer, int length, int size)
{
    const unsigned char *src = (const unsigned char *)buffer;
    size_t end = length > 0 ? (size_t)length : 0, pos = 0;
    std::string out;
    out.reserve(end * 2);
    while (pos < end) {
        int32_t unicode = utf8_next(src, end, &pos);
        // Each malformed byte becomes one replacement character, so broken input does not make the
        // conversion fail.
        if (unicode < 0)
            unicode = 0xFFFD;
        if (unicode >= 0x10000) {
            uint32_t v = (uint32_t)unicode - 0x10000;
            // Splits the 20 bits left into two halves: 0x1F600 gives v = 0xF600, high 0xD83D and
            // low 0xDE00.
            uint32_t high = 0xD800 + (v >> 10), low = 0xDC00 + (v & 0x3FF);
            out.push_back((char)(high >> 8));
            out.push_back((char)(high & 0xFF));
            out.push_back((char)(low >> 8));
            out.push_back((char)(low & 0xFF));
        } else {
            out.push_back((char)(unicode >> 8));
            out.push_back((char)(unicode & 0xFF));
        }
    }
    if (out.size() > (size_t)size)
        return -1;
    memcpy(buffer, out.data(), out.size());
    if (out.size() < (size_t)size)
        buffer[out.size()] = 0;
    return (int)out.size();
}

int utf8_to_ucs2(char *buffer, int size)
{
    // The search for the end stops at size, so a buffer without a final zero is not read past its
    // end.
    return utf8_to_ucs2_length(buffer, (int)strnlen(buffer, (size_t)size), size);
}

// Returns 0 at the first short write, with the characters before it already handed to the stream.
// Success means that stdio took the bytes; an error can still show when the file is flushed or
// closed.
int iso2utf8_file(FILE *file, const char *text, int length)
{
    char buf[4];
    for (int i = 0; i < length; i++) {
        int n = utf8_put(iso_to_unicode((unsigned char)text[i]), buf);
        if (fwrite(buf, 1, (size_t)n, file) != (size_t)n)
            return 0;
    }
    return 1;
}
