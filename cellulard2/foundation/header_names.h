// Header names and yes/no words as the language file translates them. The
// spooler's language-file reader fills the tables once before anything forks;
// every reader and writer of message files gets header names through here.
#pragma once

#include <cstddef>

// The translatable names, in the order of the language file's key table.
// clang-format off
enum header_key {
    HDR_ALPHABET, HDR_AUTOSPLIT, HDR_BINARY, HDR_CALL_TYPE, HDR_CLASS, HDR_DCS_HEX,
    HDR_DESCRIPTION, HDR_FAIL_REASON, HDR_FAILED, HDR_FLASH, HDR_FROM, HDR_FROM_SMSC,
    HDR_FROM_TOA, HDR_HEX, HDR_IMEI, HDR_IMSI, HDR_INCLUDE, HDR_INCOMPLETE, HDR_LANGUAGE,
    HDR_LANGUAGE_EXT, HDR_LENGTH, HDR_MACRO, HDR_MESSAGE_ID, HDR_MESSAGE_REFERENCE,
    HDR_MODEM, HDR_NAME, HDR_NUMBER, HDR_ORIGINAL_FILENAME, HDR_PING, HDR_PRIORITY,
    HDR_PROVIDER, HDR_RECEIVED, HDR_REJECT_DUPLICATES, HDR_REPLACE, HDR_REPLY_PATH,
    HDR_REPORT, HDR_RESULT, HDR_RETRIES, HDR_SENDING_TIME, HDR_SENT, HDR_SMSC,
    HDR_SUBJECT, HDR_SYSTEM_MESSAGE, HDR_TEXT_IS_PDU, HDR_TO, HDR_TO_TOA, HDR_UDH_TYPE,
    HDR_VALIDITY, HDR_VOICECALL, HDR_QUEUE,
    WORD_MISSED, WORD_CALL_MISSED,
    HEADER_KEY_COUNT
};
// clang-format on

enum { TRANSLATION_SIZE = 101 };

// Empty when not translated; "-" or "-Name:" mark a header writers leave out.
extern char header_translations[HEADER_KEY_COUNT][TRANSLATION_SIZE];
extern int translate_incoming;   // translations also name incoming-file headers
extern char yes_word[TRANSLATION_SIZE];
extern char no_word[TRANSLATION_SIZE];
// Entries each ended by a quote: 'j','J' is stored as j'J'.
extern char yes_chars[TRANSLATION_SIZE];
extern char no_chars[TRANSLATION_SIZE];

// Default name ("From:") or word ("missed") of a key.
const char *default_header_name(header_key key);

// Back to built-in defaults (tests, and before a load).
void reset_language();

const char *written_header_name(const char *default_name, const char *translation);
const char *incoming_header_name(const char *default_name, const char *translation);
int match_header_name(const char *line, const char *default_name, const char *translation, size_t *length);

// Shorthands over the key table.
const char *written_name(header_key key);
const char *incoming_name(header_key key);
int match_header(const char *line, header_key key, size_t *length);
// Writers leave a header out when its translation begins with "-".
int header_left_out(header_key key);

// yes_chars / no_chars test: 1 yes, 0 no, -1 when neither list decides.
int language_yes_no(const char *value);
