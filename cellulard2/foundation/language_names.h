// Names of the national language shift tables (ids 0..13), as settings and
// message headers give them.
#pragma once

enum { LANGUAGE_NAME_COUNT = 14 };

// "basic", "Turkish", ... for ids 0..13, else "".
const char *language_name(int id);
// Id from the first word of a text (a name, its beginning, or 0..13), else -1.
int parse_language(const char *text);
