// The main process's checks of new outgoing files: the check handler, the
// header and text tests, then the move into the file's queue directory (the
// checked directory when no queue is configured) or the refusal into the
// failed directory with its Fail_reason: and the FAILED event.
#pragma once

// Handles at most one file of the outgoing directory. 1 when a file was
// handled, 0 when none was waiting (or the one waiting must wait for a lock).
int check_outgoing_file();

// Refusal path of one outgoing file: result block, failed directory (or
// deletion), FAILED event. reason may be empty.
void refuse_outgoing_file(const char *path, const char *reason);
