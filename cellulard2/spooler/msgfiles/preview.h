// File-name preview: the first characters of a message's text appended to
// its file name, so that a directory listing shows what each file holds.
#pragma once

enum { PREVIEW_PATH_SIZE = 4096 };

// path is a PREVIEW_PATH_SIZE buffer; on a rename it holds the new path and
// the result is 1. The suffix holds only ASCII letters, digits, "-", "." and
// "_", so it can never add a path separator or a shell character.
int add_filename_preview(char *path, const char *text, int alphabet);
