// The GSM 7-bit default alphabet, its extension table and the national
// language locking and single shift tables (ids 0 to 13; 0 is the default
// alphabet and its extension table). Tables map a code to a Unicode character.
#pragma once

#include <cstdint>

enum {
    GSM_ESCAPE = 0x1B,
    GSM_NO_CHAR = 0xFFFF,   // the table has no character at this code
    LANGUAGE_COUNT = 14,
};

// 128 entries. A language without a table of that kind (or an id outside
// 0..13) gives the default alphabet, or the default extension table.
const uint16_t *gsm_locking_table(int language);
const uint16_t *gsm_single_shift_table(int language);

// The code of a character in a table, -1 when the table lacks it.
int gsm_locking_code(int language, uint32_t unicode);
int gsm_single_shift_code(int language, uint32_t unicode);

// 1 when the language has a locking (or single shift) table of its own.
int gsm_has_locking_table(int language);
int gsm_has_single_shift_table(int language);
