// Character set conversions between GSM 7-bit codes (an extension character
// is the escape 0x1B and its code), ISO-8859-15, UTF-8 and UCS-2 big-endian,
// through the national language shift tables, and the language names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "foundation/language_names.h"

// Settles the message's language pair from its own and the modem's values
// (-2 unset); returns 1 when a shift table other than the basic one is used.
int resolve_shift_languages(int *language, int *language_ext, int modem_language, int modem_language_ext);

// ISO-8859-15 byte to Unicode and back (-1 when the character has no byte).
uint32_t iso_to_unicode(unsigned char c);
int unicode_to_iso(uint32_t unicode);

// Next UTF-8 character at *pos (below end); -1 for a malformed byte, which it
// steps over. Never reads at or past end.
int32_t utf8_next(const unsigned char *text, size_t end, size_t *pos);
// Writes one character as UTF-8 into out (4 bytes); returns its length.
int utf8_put(uint32_t unicode, char *out);

// Text (UTF-8 when utf8 is 1, else ISO-8859-15) to GSM codes.
// Characters without a code become "?" with a NOTICE line in the log (and in
// *notes when given) and are counted in *missing. Never splits an escape
// pair at the end of dst; returns the length written, dst NUL-terminated.
// *consumed (when given) tells how many source bytes fitted.
int text_to_gsm(const char *source, int length, char *dest, int size, int utf8, int *missing, char **notes,
                int *consumed = nullptr);

// UTF-8 text to GSM codes through the national tables, in place. Returns 0
// on success; 1 when a character has no code in the tables (each is noted),
// 2 when the result does not fit into size - 1 bytes.
int utf8_to_gsm_shifted(char *text, int size, int *length, int *language, int *language_ext, char **notes);
// GSM codes to UTF-8 in place through the national tables (-1: basic tables).
int gsm_to_utf8_shifted(char *text, int size, int length, int language, int language_ext);
// GSM codes to ISO-8859-15; source and dest may be the same buffer.
int gsm_to_iso(const char *source, int length, char *dest, int size);

// UCS-2 big-endian to ISO-8859-15 in place ("?" for what has no byte).
int ucs2_to_iso(char *buffer, int length);
// UCS-2 (surrogate pairs joined) to UTF-8 in place, within size - 1 bytes.
int ucs2_to_utf8(char *buffer, int length, int size);
// NUL-terminated UTF-8 text to UCS-2 big-endian in place; returns bytes, or
// -1 when the result does not fit into size bytes.
int utf8_to_ucs2(char *buffer, int size);
// The same for a text of the given length.
int utf8_to_ucs2_length(char *buffer, int length, int size);
// ISO-8859-15 text to the file as UTF-8; returns 0 on a write error.
int iso2utf8_file(FILE *file, const char *text, int length);
