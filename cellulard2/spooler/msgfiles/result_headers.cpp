#include "spooler/msgfiles/result_headers.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "spooler/msgfiles/language.h"
#include "spooler/engine/termination.h"

static const header_key result_keys[] = {
    HDR_FAIL_REASON, HDR_FAILED, HDR_IMSI, HDR_IMEI, HDR_MODEM, HDR_NUMBER,
    HDR_DESCRIPTION, HDR_SENT, HDR_SENDING_TIME, HDR_MESSAGE_ID, HDR_RESULT,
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
        const char *t = header_translations[k];
        if (!t[0] || strcmp(t, "-") == 0)
            continue;
        const char *name = written_header_name(default_header_name(k), t);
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

static int read_whole_file(const char *path, std::string *out)
{
    FILE *f = sys_open_stream(path, "r");
    if (!f)
        return 0;
    char block[8192];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0)
        out->append(block, n);
    int ok = !ferror(f);
    fclose(f);
    return ok;
}

static int blank_line(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != ' ' && p[i] != '\t' && p[i] != '\r' && p[i] != '\n')
            return 0;
    return 1;
}

int rewrite_header(const char *path, const char *removal_list, const char *extra_text,
                   const char *format, ...)
{
    char block[RESULT_BLOCK_SIZE];
    va_list ap;
    va_start(ap, format);
    vsnprintf(block, sizeof block, format, ap);
    va_end(ap);
    std::string insert = block;
    if (extra_text)
        insert += extra_text;

    std::string old;
    if (!read_whole_file(path, &old)) {
        header_trouble("Header handling aborted, reading %s failed", path);
        return 2;
    }
    std::string out;
    out.reserve(old.size() + insert.size() + 1);
    int use_list = removal_list && removal_list[0];
    size_t pos = 0;
    int header_done = 0;
    // Whole lines, however long: a long line is never split into two.
    while (pos < old.size()) {
        size_t end = old.find('\n', pos);
        size_t next = end == std::string::npos ? old.size() : end + 1;
        const char *line = old.data() + pos;
        size_t len = next - pos;
        if (blank_line(line, len)) {
            out += insert;
            out.append(line, len);
            pos = next;
            header_done = 1;
            break;
        }
        int keep = 1;
        if (use_list) {
            const char *colon = (const char *)memchr(line, ':', len);
            if (colon) {
                std::string key = "\n";
                key.append(line, (size_t)(colon - line) + 1);
                if (strstr(removal_list, key.c_str()))
                    keep = 0;
            }
        }
        if (keep)
            out.append(line, len);
        pos = next;
    }
    if (header_done) {
        out.append(old, pos, std::string::npos);
    } else {
        // A last header line without its line feed must not run into the block.
        if (!out.empty() && out.back() != '\n' && !insert.empty())
            out += '\n';
        out += insert;
    }
    if (!replace_file_atomically(path, out.data(), out.size())) {
        header_trouble("Header handling aborted, creating %s failed", path);
        return 1;
    }
    return 0;
}

void stop_if_file_remains(const char *action, const char *path, const char *preposition,
                          const char *directory)
{
    struct stat st;
    // lstat: a leftover that cannot be read still counts as there.
    if (lstat(path, &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return;
    log_alarm(2, "Fatal error: %s %s %s %s. Check file and dir permissions.", action, path,
                 preposition ? preposition : "", directory ? directory : "");
    abnormal_termination(1);
}
