// Queue lookup and the black and white lists.
#include "spooler/msgfiles/lists.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/text.h"

int get_queue_dir(const char *text, char *directory)
{
    directory[0] = 0;
    int configured = 0;
    for (auto &q : queues)
        configured |= q.name[0] != 0;
    if (!configured) {
        copy_text(directory, PATH_TEXT, global_settings.checked);
        return -2;
    }
    int is_number = isdigit((unsigned char)text[0]) || text[0] == '#' || text[0] == '*' ||
                    (text[0] == 's' && isdigit((unsigned char)text[1]));
    for (int i = 0; i < MAX_QUEUES; i++) {
        const queue_entry &q = queues[i];
        if (!q.name[0])
            continue;
        if (is_number) {
            for (int p = 0; p < MAX_PROVIDERS && q.provider[p][0]; p++)
                if (strncmp(text, q.provider[p], strlen(q.provider[p])) == 0) {
                    copy_text(directory, PATH_TEXT, q.directory);
                    return i;
                }
        } else if (strcmp(text, q.name) == 0) {
            copy_text(directory, PATH_TEXT, q.directory);
            return i;
        }
    }
    return -1;
}

int modem_queue_dir(const char (*names)[32], int index, char *directory)
{
    directory[0] = 0;
    // Only an empty second name ends the search early; another empty one gives no directory.
    if (index >= 4 || (index == 1 && !names[1][0]))
        return -1;
    return get_queue_dir(names[index], directory) != -1 && directory[0];
}

static int entry_matches(const char *entry, const char *number)
{
    size_t n = strlen(entry);
    if (strncmp(number, entry, n) == 0)
        return 1;
    return number[0] == 's' && strncmp(number + 1, entry, n) == 0;
}

// 1 when an entry of the list file is a prefix of number. With section given,
// "[name]" lines are headings and section gets the one above the entry found.
static int list_has(const char *which, const char *path, const char *number, char *section)
{
    FILE *file = sys_open_stream(path, "r");
    if (!file) {
        log_alarm(2, "Stopping. Cannot read %s file %s.", which, path);
        abnormal_termination(1);
    }
    char *line = nullptr;
    size_t capacity = 0;
    int found = 0;
    // Whole lines: the tail of a long comment line must not become an entry.
    while (!found && getline(&line, &capacity, file) >= 0) {
        // Text after "#" dropped, blanks trimmed.
        if (char *hash = strchr(line, '#'))
            *hash = 0;
        trim_spaces(line);
        size_t n = strlen(line);
        if (section && line[0] == '[' && n > 1 && line[n - 1] == ']') {
            line[n - 1] = 0;
            copy_text(section, 32, line + 1);
            continue;
        }
        // An empty line would be a prefix of every number.
        found = line[0] && entry_matches(line, number);
    }
    free(line);
    fclose(file);
    return found;
}

int in_blacklist(const char *number)
{
    return global_settings.blacklist[0] && list_has("blacklist", global_settings.blacklist, number, nullptr);
}

int in_whitelist(const char *number, char *queue_name)
{
    if (!global_settings.whitelist[0])
        return 1;
    char section[32] = "";
    int found = list_has("whitelist", global_settings.whitelist, number, section);
    if (found && section[0] && queue_name && !queue_name[0])
        copy_text(queue_name, 32, section);
    return found;
}
