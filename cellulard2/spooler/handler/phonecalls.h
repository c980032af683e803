// Missed calls: phonebook reading and caller identification, each written as
// a call file with the CALL event.
#pragma once

// 0 written and the event run, 1 the file could not be created.
int write_phonecall_file(const char *number, int toa, const char *name);
// Entries written and removed; 0 none (or not read this way, or kept);
// -1 the check is given up; -2 an entry could not be parsed. An entry whose
// file could not be written stays in the phonebook; one written before (the
// record of written messages says so) is only deleted. Of an answer cut by
// its buffer the whole entries count; the rest follow in the next call.
int read_phonecall_entries();
// Back to a fresh process's phonebook state (tests).
void phonecalls_reset();
