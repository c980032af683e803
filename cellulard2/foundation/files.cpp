#include "foundation/files.h"

int lock_file(const char *) { return 0; }
int unlock_file(const char *) { return 0; }
int is_locked(const char *) { return 0; }
int move_file_locked(const char *, const char *, int, int, const char *, char *new_path) { new_path[0] = 0; return 2; }
int copy_file_locked(const char *, const char *, int, int, const char *, char *new_path) { new_path[0] = 0; return 2; }
int replace_file_atomically(const char *, const char *, size_t) { return 0; }
int create_file_exclusively(const char *, const char *, size_t) { return 0; }
