// The NOTIFIER process: watches the outgoing directory with inotify and
// sends its parent one SIGCONT for every file that is complete there
// (closed after writing, or moved in) under a name the engine can see.
#pragma once

#include <sys/types.h>

// Watches directory and calls wake once per qualifying event (with the file
// name; "" after lost events) until terminate is set. 0 after a watcher
// failure (logged), 1 after a normal end.
int notifier_watch(const char *directory, void (*wake)(void *context, const char *name), void *context);
// 1 when an event for this name and mask is a new file the engine will see.
int notifier_event_qualifies(unsigned int mask, const char *name, unsigned int name_length);

// The NOTIFIER's whole life after its fork; ends with status 127.
[[noreturn]] void notifier_main();
