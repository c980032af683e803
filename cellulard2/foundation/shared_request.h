// The one request the main process can address to a modem handler (a device
// name, a blank, the text of an administrative message). It lives in a shared
// anonymous mapping made before the forks, so every process sees the same
// 256 bytes; placing and taking happen under a process-shared lock.
#pragma once

#include <cstddef>

enum { SHARED_REQUEST_SIZE = 256 };

// The request text itself (empty = none); read it only through the calls below.
extern char *shared_buffer;

// Makes the mapping on the first call and empties it; 0 when it cannot be made.
int shared_request_init();
// Places text (cut to 255 characters) when no request waits: 1, else 0.
int shared_request_place(const char *text);
// 1 while a request waits.
int shared_request_pending();
// Takes a request addressed to name ("name text..."): copies the whole
// request into out, empties the buffer, returns 1. Anything else stays: 0.
int shared_request_take(const char *name, char *out, size_t size);
