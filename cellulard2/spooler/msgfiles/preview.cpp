#include "spooler/msgfiles/preview.h"

#include <cstdio>
#include <fcntl.h>
#include <cstring>

#include "foundation/log.h"
#include "foundation/sys.h"
#include "foundation/settings.h"
#include "foundation/text.h"

// ISO-8859-15 letters and the ASCII letter that stands for each.
static const unsigned char preview_map_bytes[] = {
    0xA3, 0x24, 0xA5, 0xE8, 0xE9, 0xF9, 0xEC, 0xF2, 0xC7, 0xD8, 0xF8, 0xC5, 0xE5, 0xC6,
    0xE6, 0xC9, 0xC4, 0xD6, 0xD1, 0xDC, 0xA7, 0xE4, 0xF6, 0xF1, 0xFC, 0xE0, 0xA4,
};
static const char preview_map_letters[] = "LSYeeuioCOoAaAaEAONUSaonuae";

static char preview_char(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')
        return (char)c;
    for (size_t i = 0; i < sizeof preview_map_bytes; i++)
        if (preview_map_bytes[i] == c)
            return preview_map_letters[i];
    return '_';
}

int add_filename_preview(char *path, const char *text, int alphabet)
{
    if (!path)
        return 0;
    size_t path_len = strlen(path);
    if (path_len >= 4094 || global_settings.filename_preview < 1)
        return 0;
    const char *source = alphabet == 2 ? "ucs2" : alphabet == 1 ? "binary" : text;
    if (!source)
        return 0;
    size_t n = (size_t)global_settings.filename_preview;
    if (path_len + n + 2 > PREVIEW_PATH_SIZE)
        n = 4094 - path_len;
    // The new path: path_len + 1 + n stays below PREVIEW_PATH_SIZE by the bound on n.
    char new_path[PREVIEW_PATH_SIZE];
    memcpy(new_path, path, path_len);
    char *preview = new_path + path_len;
    *preview++ = '-';
    size_t k = 0;
    for (; k < n && source[k]; k++)
        preview[k] = preview_char((unsigned char)source[k]);
    preview[k] = 0;
    // Never replace a file that already has the new name: that would lose it.
    if (sys_rename_noreplace(path, new_path) != 0) {
        log_alarm(3, "Cannot rename file %s to %s", path, new_path);
        return 0;
    }
    copy_text(path, PREVIEW_PATH_SIZE, new_path);
    return 1;
}
