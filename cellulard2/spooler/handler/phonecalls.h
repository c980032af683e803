// Missed calls: phonebook reading and caller identification, each written as
// a call file with the CALL event.
#pragma once

// 0 written, 1 the file could not be created.
int write_phonecall_file(const char *number, int toa, const char *name);
int read_phonecall_entries();
