// The few foundation services the coding module uses, for the fuzz binary
// only (it is built without the rest of the daemon).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/text.h"

global_settings_record global_settings;
device_settings_record device_settings[MAX_DEVICES];
int process_id = -1;

// Formats and discards, so a bad format argument still gets exercised; longer text is cut at 2047
// characters.
void write_log(int, int, const char *format, ...) {
    char line[2048];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
}

void write_log_text(int, int, const char *) {}

// Entries lie back to back, ended by an empty one: "9\0" "12\0" matches "123" through "12".
int prefix_list_match(const char *list, const char *number) {
    for (const char *entry = list; entry[0]; entry += strlen(entry) + 1)
        if (strncmp(number, entry, strlen(entry)) == 0) return 1;
    return 0;
}

// Returns the full source length, so a result of size or more means the copy was cut.
size_t copy_text(char *dst, size_t size, const char *src) {
    size_t n = strlen(src);
    if (size) {
        size_t k = n < size - 1 ? n : size - 1;
        memcpy(dst, src, k);
        dst[k] = 0;
    }
    return n;
}

int append_to_heap_text(char **buffer, const char *text, const char *separator) {
    size_t old = *buffer ? strlen(*buffer) : 0;
    size_t add = strlen(text) + (separator ? strlen(separator) : 0);
    char *grown = (char *)realloc(*buffer, old + add + 1);
    // On failure the caller's old block stays valid and still its own.
    if (!grown) return 0;
    strcpy(grown + old, text);
    if (separator) strcat(grown + old, separator);
    *buffer = grown;
    return 1;
}
