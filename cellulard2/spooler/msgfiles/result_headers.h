// Result blocks of finished message files: the list of result header names,
// the rewrite that replaces an earlier block (temporary file beside the
// target, fsync, rename), and the guard that a moved file is really gone.
#pragma once

#include <cstddef>
#include <string>

#include "foundation/files.h"

enum { REMOVAL_LIST_SIZE = 4096, RESULT_BLOCK_SIZE = 8192 };

// "\nFail_reason:\nFailed:...\nPDU:\nNOTICE:" plus the usable translations.
// Returns 0 when it does not fit (the buffer holds the part that did).
int result_header_removal_list(char *buffer, size_t size);

// Leaves out the header lines named in removal_list (none: keep all), inserts
// the formatted lines and then extra_text at the end of the header; the body
// stays byte for byte. 0 success, 1 the new file could not be written,
// 2 the message file could not be read. The file is unchanged on failure.
int rewrite_header(const char *path, const char *removal_list, const char *extra_text, const char *format,
                   ...) __attribute__((format(printf, 4, 5)));
// As rewrite_header with block as the lines, for a file that the caller moves out
// of its directory right after: the move syncs the directory, which makes this
// rename durable too. A crash before that sync may bring back the file as it was
// before the rewrite, still in its queue, which a crash just before the rewrite
// leaves as well.
// With move_follows 0 the rename is synced as rewrite_header's. made(fd, context),
// when given, sees the new file written, before it takes the name; its 0 leaves
// the file as it was.
int rewrite_header_before_move(const char *path, const char *removal_list, const char *extra_text,
                               const std::string &block, int move_follows = 1,
                               int (*made)(int fd, void *context) = nullptr, void *context = nullptr);

// The options of a move or copy of a message file between spool directories:
// keep_filename, and with store_original_filename an Original_filename: line
// with the old name when the file gets a new one.
move_options spool_move_options(const char *prefix);

// Stops the whole engine when path still exists after a move or delete.
void stop_if_file_remains(const char *action, const char *path, const char *preposition,
                          const char *directory);
