// User data headers as text (two upper-case hex digits per octet, octets
// separated by one blank, the first octet the header's length): parsing and
// checking, explanation, concatenation and national language elements.
#pragma once

#include <cstddef>

enum {
    UDH_TEXT_SIZE = 500,
    UDH_EXPLAIN_SIZE = 4096,
    UDH_MAX_OCTETS = 140,
};

// Value of the first two hex digits, without checks (a non-digit counts 0).
int hex_pair_value(const char *text);
// The hex octet at the start of text, -1 when the digits are missing or not hex.
int hex_octet(const char *text);

// Octets of a header text (hex pairs, single blanks between them, blanks
// around the whole allowed); the count, or -1 when it is not such a text or
// holds more than max octets.
int udh_text_octets(const char *text, unsigned char *octets, int max);
// 1 when the text is a well-formed header: its length octet matches the
// octets that follow and every element lies inside the header.
int udh_text_valid(const char *text);
// Octets as header text, "XX XX ..."; returns the text length (0 when it does not fit).
int udh_octets_text(const unsigned char *octets, int count, char *text, size_t size);

// "Length=n, [id]name, ..."; negative when the header cannot be read.
int explain_udh(const char *udh, char *out);
// 1 8-bit reference, 2 16-bit reference, 0 none, -1 malformed header.
int get_concatenation(const char *udh, int *reference, int *parts, int *part);
// As get_concatenation, and removes the element from the text (an empty
// header becomes an empty text). text holds at least UDH_TEXT_SIZE bytes.
int extract_concatenation(char *udh, int *reference, int *parts, int *part);
int remove_concatenation(char *udh);
// Locking (0x25) and single (0x24) shift ids from the header (-1 when
// absent); returns how many it found, 0 for a malformed header.
int shift_languages_from_udh(const char *udh, int *language, int *language_ext);
