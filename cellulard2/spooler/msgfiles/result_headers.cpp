/*
 * Replaces the result lines in a message file's header and checks that a moved file is gone.
 * result_header_removal_list builds the names to drop, which a caller can pass to either public
 * rewrite function; both end in rewrite, which streams the old file and the new lines into a
 * replacement. A failure there is logged and leaves the old file under its name. Header names and
 * translations come from global tables, so a list reflects the settings at the time it was built.
 */
#include "spooler/msgfiles/result_headers.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

#include "foundation/files.h"
#include "foundation/header_names.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "spooler/msgfiles/language.h"

// A result header that gets written but is missing here would survive the next rewrite and pile
// up. PDU: and NOTICE: have no key in this table and are appended by hand.
static const header_key result_keys[] = {
    HDR_FAIL_REASON, HDR_FAILED, HDR_IMSI,         HDR_IMEI,       HDR_MODEM,  HDR_NUMBER,
    HDR_DESCRIPTION, HDR_SENT,   HDR_SENDING_TIME, HDR_MESSAGE_ID, HDR_RESULT,
};

int result_header_removal_list(char *buffer, size_t size)
{
    std::string list = "\n";
    for (header_key k : result_keys) {
        list += default_header_name(k);
        list += "\n";
    }
    list += "PDU:\nNOTICE:";
    if (list.size() + 1 > size) {
        if (size > 0)
            copy_text(buffer, size, list.c_str());
        return 0;
    }
    for (header_key k : result_keys) {
        // An empty translation or a lone "-" adds no further name; the default name is in the list
        // already.
        const char *t = header_translations[k];
        if (!t[0] || strcmp(t, "-") == 0)
            continue;
        const char *name = written_header_name(default_header_name(k), t);
        // Room is needed for the line feed before the name and for the closing zero; a name that
        // does not fit is left out whole.
        if (list.size() + 1 + strlen(name) + 1 > size) {
            copy_text(buffer, size, list.c_str());
            return 0;
        }
        list += "\n";
        list += name;
    }
    copy_text(buffer, size, list.c_str());
    return 1;
}

static void header_trouble(const char *format, const char *path)
{
    log_alarm(4, format, path);
}

// The block and then the extra text go in at the end of the header.
static int rewrite(const char *path, const char *removal_list, std::string insert, const char *extra_text,
                   int sync_directory, int (*made)(int, void *) = nullptr, void *context = nullptr)
{
    // Joined after the callers have cut their block to RESULT_BLOCK_SIZE - 1, so the extra text is
    // not shortened with it.
    if (extra_text)
        insert += extra_text;
    struct stat sb;
    unique_fd in(sys_open_checked(path, O_RDONLY, 0, false, &sb));
    if (!in) {
        header_trouble("Header handling aborted, reading %s failed", path);
        return 2;
    }
    const char *list = removal_list && removal_list[0] ? removal_list : nullptr;
    replace_options options;
    options.current = &sb;
    options.sync_directory = sync_directory;
    off_t size = S_ISREG(sb.st_mode) ? sb.st_size : -1;
    if (replace_file_streamed(
            path,
            [&](int out) {
                int r = copy_message_with_header(in.get(), out, list, insert, size);
                // made runs only after a successful copy. Its 0 turns into -1, which fails the
                // replacement, and rewrite returns 1.
                return r == 0 && made && !made(out, context) ? -1 : r;
            },
            options) < 0) {
        header_trouble("Header handling aborted, creating %s failed", path);
        return 1;
    }
    return 0;
}

int rewrite_header(const char *path, const char *removal_list, const char *extra_text, const char *format,
                   ...)
{
    char block[RESULT_BLOCK_SIZE];
    va_list ap;
    va_start(ap, format);
    vsnprintf(block, sizeof block, format, ap);
    va_end(ap);
    return rewrite(path, removal_list, block, extra_text, 1);
}

int rewrite_header_before_move(const char *path, const char *removal_list, const char *extra_text,
                               const std::string &block, int move_follows, int (*made)(int, void *),
                               void *context)
{
    // Cut as the formatted block of rewrite_header is.
    return rewrite(path, removal_list, block.substr(0, RESULT_BLOCK_SIZE - 1), extra_text, !move_follows, made,
                   context);
}

static std::string original_filename_line(const char *old_name)
{
    return std::string(written_name(HDR_ORIGINAL_FILENAME)) + " " + old_name + "\n";
}

move_options spool_move_options(const char *prefix)
{
    move_options options;
    options.keep_name = global_settings.keep_filename;
    if (global_settings.store_original_filename)
        options.name_line = original_filename_line;
    options.prefix = prefix;
    return options;
}

// Only ENOENT and ENOTDIR prove that the file is gone. Any other lstat error, such as EACCES,
// counts as still there and stops the engine.
void stop_if_file_remains(const char *action, const char *path, const char *preposition,
                          const char *directory)
{
    struct stat st;
    // lstat: a leftover that cannot be read still counts as there.
    if (sys_lstat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return;
    log_alarm(2, "Fatal error: %s %s %s %s. Check file and dir permissions.", action, path,
              preposition ? preposition : "", directory ? directory : "");
    abnormal_termination(1);
}
