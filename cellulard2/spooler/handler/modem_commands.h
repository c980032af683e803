// Single AT commands and USSD requests of the regular run, with their log
// and statistics lines, and the USSD answer hook.
#pragma once

#include <cstddef>

// Returns 1, or 0 when the modem port did not open.
int cmd_to_modem(const char *command, int count);

// The answer on one line: line ends as blanks, blank runs as one, no edge blanks.
void flatten_answer(char *answer);
// The quoted text of a +CUSD: answer converted by ussd_convert (1 UCS-2 hex,
// 2 packed GSM 7-bit hex, 4 hex bytes, else as it stands); 0 when the answer
// holds no quoted text.
int decode_ussd_text(const char *answer, int convert, char *out, size_t size);
// The character set of an AT+CSCS? answer as a plain word, or "ERROR".
void ussd_charset_word(const char *answer, char *out, size_t size);
