// Spool file pick-up: the one routine by which every engine process takes a
// message file out of a spool directory (oldest first, priority files first,
// optionally locked against the other processes), and its small helpers.
// Names beginning with "." or "LOCKED", ending with ".LOCK", files under
// 8 bytes and anything but a regular file are invisible to it.
#pragma once

#include <cstddef>

enum { PICKUP_PATH_SIZE = 4096 };

// 1 and the chosen file's full path in path_out (PICKUP_PATH_SIZE bytes), or 0
// and an empty path_out. With lock the file comes back locked by its ".LOCK"
// file; the caller unlocks it. Ends the engine when the directory cannot be
// opened.
int pick_spool_file(int trust, const char *directory, char *path_out, int lock);

// is_locked (the lock file test) is foundation/files.h's.

// A file standing in for the modem's message memory: a writable file, or the
// first writable file of a directory path ending in "/" (path is replaced).
int first_usable_file(char *path);

int file_is_writable(const char *path);
int has_rw_permission(const char *path);
int is_priority_file(const char *path);

// Visibility by name alone (size and kind are tested by the scan).
int spool_name_is_lock(const char *name);
int spool_name_is_hidden(const char *name);

// Lines "*path*\n" of the files already reported as unusable.
const char *pickup_reported_files();
void pickup_forget_reported_files();
// Drops what the pick-up keeps of scanned directories (tests).
void pickup_forget_indexes();
