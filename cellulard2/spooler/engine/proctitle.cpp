// Argument-list title.
#include "spooler/engine/proctitle.h"

#include <cstring>

#include "foundation/settings.h"

namespace {

const char placeholder[] = "MAINPROCESS";
const char trick_prefix[] = "quorad: ";
const size_t trick_title_length = 11;

// Bytes of the argument area from argv[0] on, counting only words that
// follow each other in memory (the kernel lays them out that way).
size_t argument_area(int argc, char **argv)
{
    if (argc <= 0 || !argv[0])
        return 0;
    char *end = argv[0] + strlen(argv[0]) + 1;
    for (int i = 1; i < argc && argv[i] == end; i++)
        end = argv[i] + strlen(argv[i]) + 1;
    return (size_t)(end - argv[0]);
}

// Overwrites the whole of part with the title, padded with underscores.
void overwrite_padded(char *part, const char *title)
{
    size_t room = strlen(part);
    size_t length = strlen(title);
    for (size_t i = 0; i < room; i++)
        part[i] = i < length ? title[i] : '_';
}

// With the trick the area keeps its length, and the NUL at its end.
size_t trick_area = 0;

}   // namespace

void rewrite_argument_list(int argc, char **argv)
{
    trick_area = argument_area(argc, argv);
    if (trick_area == 0)
        return;
    memset(argv[0], 0, trick_area);
    strncpy(argv[0], "quorad: MAINPROCESS", trick_area - 1);
}

void set_process_title(int argc, char **argv, const char *title)
{
    if (global_settings.use_linux_ps_trick) {
        size_t prefix = strlen(trick_prefix);
        if (trick_area <= prefix + 1 || strncmp(argv[0], trick_prefix, prefix) != 0)
            return;
        char *at = argv[0] + prefix;
        size_t room = trick_area - prefix - 1;
        memset(at, 0, trick_title_length < room ? trick_title_length : room);
        size_t length = strlen(title);
        if (length > room)
            length = room;
        memcpy(at, title, length);
        return;
    }
    for (int i = 0; i < argc; i++) {
        if (!argv[i])
            break;
        if (strncmp(argv[i], placeholder, strlen(placeholder)) == 0) {
            overwrite_padded(argv[i], title);
            return;
        }
        if (strncmp(argv[i], "-n", 2) == 0 && strncmp(argv[i] + 2, placeholder, strlen(placeholder)) == 0) {
            overwrite_padded(argv[i] + 2, title);
            return;
        }
    }
}
