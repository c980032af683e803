#include "spooler/msgfiles/outgoing_read.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "coding/charset.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "spooler/msgfiles/language.h"
#include "spooler/msgfiles/macros.h"

static void file_trouble(const char *format, const char *path)
{
    log_alarm(3, format, path);
}

// The outgoing file an Include: stands in, and who owns it.
struct include_context {
    const char *path;
    int known;
    uid_t uid;
    gid_t gid;
};

static include_context context_of(const char *path, FILE *f)
{
    include_context c = {path, 0, 0, 0};
    struct stat sb;
    if (f && sys_fstat(fileno(f), &sb, path) == 0) {
        c.known = 1;
        c.uid = sb.st_uid;
        c.gid = sb.st_gid;
    }
    return c;
}

// Where a reader takes the lines of a message file from: a stream, or a
// snapshot's bytes.
struct line_source {
    FILE *file;
    const char *data;
    size_t length;
    size_t at;
};

static line_source stream_source(FILE *f)
{
    return {f, nullptr, 0, 0};
}

static int next_line(line_source &s, char *buf, size_t size, msgfile_line *info)
{
    if (s.file)
        return msgfile_read_line(s.file, buf, size, info);
    return msgfile_scan_line(s.data, s.length, &s.at, buf, size, info);
}

// Up to size bytes of what follows the lines taken.
static size_t read_rest(line_source &s, char *buf, size_t size)
{
    if (s.file)
        return fread(buf, 1, size, s.file);
    size_t n = s.length - s.at < size ? s.length - s.at : size;
    memcpy(buf, s.data + s.at, n);
    s.at += n;
    return n;
}

// What open_regular found.
enum { OPEN_OK = 0, OPEN_NOT_REGULAR = 1, OPEN_CHANGED = 2, OPEN_FAILED = 3 };

// Opens a regular file for reading; devices and FIFOs are not opened at all: a
// device or a FIFO would spin or block the reader, and opening some devices does
// something. Plain system calls, async-signal-safe: it also runs in a forked child.
static int open_regular(const char *path, int *code)
{
    *code = OPEN_FAILED;
    int probe = open(path, O_PATH | O_CLOEXEC);
    if (probe < 0)
        return -1;
    struct stat sb;
    if (fstat(probe, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        close(probe);
        *code = OPEN_NOT_REGULAR;
        return -1;
    }
    // Open the inode that was checked, not the name, which may point elsewhere by now.
    char again[32] = "/proc/self/fd/";
    char digits[12];
    int n = 0;
    for (unsigned v = (unsigned)probe; n == 0 || v; v /= 10)
        digits[n++] = (char)('0' + v % 10);
    size_t at = strlen(again);
    while (n > 0)
        again[at++] = digits[--n];
    again[at] = 0;
    int fd = open(again, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);   // no /proc
    int saved = errno;
    close(probe);
    if (fd < 0) {
        errno = saved;
        return -1;
    }
    struct stat now;
    if (fstat(fd, &now) != 0 || now.st_dev != sb.st_dev || now.st_ino != sb.st_ino) {
        close(fd);
        *code = OPEN_CHANGED;
        return -1;
    }
    *code = OPEN_OK;
    return fd;
}

// Opens a file that an Include: names; only a regular file is read. When the
// engine runs as root, the file is opened with the rights of the outgoing file's
// owner, every directory on its path included, so a writer of the outgoing
// directory cannot send out what it may not read. On refusal: none, with *reason set.
static FILE *open_included(const char *path, const include_context *c, const char **reason)
{
    *reason = nullptr;
    int code = OPEN_FAILED;
    int fd;
    bool as_owner = c && c->known && geteuid() == 0 && c->uid != 0;
    if (as_owner) {
        fd = sys_open_as_user(sys_user_ids_of(c->uid, c->gid), open_regular, path, &code);
        if (fd < 0 && code < 0) {
            *reason = "the rights of the message file's owner could not be taken";
            write_log(3, 1, "Include %s: %s", path, sys_error());
        } else if (fd < 0 && code == OPEN_FAILED && (errno == EACCES || errno == EPERM)) {
            *reason = "not readable by the owner of the message file";
        }
    } else {
        fd = open_regular(path, &code);
    }
    if (code == OPEN_NOT_REGULAR)
        *reason = "not a regular file";
    else if (code == OPEN_CHANGED)
        *reason = "it changed while it was opened";
    if (fd < 0)
        return nullptr;
    return sys_stream_of(unique_fd(fd), "r");
}

// Logs a refused include; the text without the paths goes to reason_text.
static void include_refused(const char *include_path, const include_context *c, const char *reason,
                            char *reason_text, size_t size)
{
    log_alarm(3, "Included file %s of sms file %s refused: %s.", include_path, c ? c->path : "", reason);
    if (reason_text)
        snprintf(reason_text, size, "Included file refused: %s", reason);
}

// Opens an included file, logging either kind of failure; none on failure.
static FILE *open_included_logged(const char *path, const include_context *c, char *reason_text, size_t size)
{
    const char *reason;
    FILE *f = open_included(path, c, &reason);
    if (!f) {
        if (reason)
            include_refused(path, c, reason, reason_text, size);
        else
            file_trouble("Cannot read sms file %s.", path);
    }
    return f;
}

void parse_destination(const char *value, char *to, size_t size)
{
    const char *start = value;
    if (strncmp(value, "00", 2) == 0)
        start = value + 2;
    else if (const char *plus = strchr(value, '+'))
        start = plus + 1;
    size_t n = 0;
    const char *p = start;
    if (*p == 's' && n + 1 < size) {
        to[n++] = 's';
        p++;
    }
    for (; *p && n + 1 < size; p++) {
        if (*p == ' ' || *p == '\t' || *p == '-')
            continue;
        if (!isdigit((unsigned char)*p) && *p != '*' && *p != '#')
            break;
        to[n++] = *p;
    }
    to[n] = 0;
    if (strcmp(to, "s") == 0)
        to[0] = 0;
}

int parse_alphabet(const char *value)
{
    if (strcasecmp(value, "GSM") == 0)
        return -1;
    static const struct {
        const char *prefix;
        int code;
    } table[] = {
        {"iso", 0}, {"lat", 0}, {"ans", 0}, {"bin", 1}, {"chi", 2}, {"ucs", 2}, {"uni", 2}, {"utf", 3},
    };
    for (const auto &row : table)
        if (strncasecmp(value, row.prefix, 3) == 0)
            return row.code;
    return 4;
}

static void reset_header(outgoing_header *h, char *macros)
{
    int replace = h->replace_msg;
    memset(h, 0, sizeof *h);
    h->replace_msg = replace;
    h->alphabet = global_settings.alphabet == 3 ? 3 : 0;
    h->with_udh = -1;
    h->report = -1;
    h->autosplit = -1;
    h->validity = -1;
    h->to_toa = -1;
    h->retries = -1;
    h->reply_path = -1;
    h->message_class = -1;
    h->dcs = -1;
    h->language = -2;
    h->language_ext = -2;
    h->macros = macros;
    if (macros) {
        macros[0] = 0;
        macros[1] = 0;
    }
}

static int parse_dcs_hex(const char *value)
{
    char *end;
    long v = strtol(value, &end, 16);
    return end == value ? -1 : (int)v;
}

// Removes a leading byte-order mark from the file itself, through a temporary
// file and a rename, so a crash leaves either the old or the new file.
// Returns the file to read from (positioned after the mark), or none.
static FILE *open_skipping_bom(const char *path, int level, const include_context *parent,
                               include_context *own, char *reason_text, size_t size)
{
    FILE *f = level == 0 ? sys_open_stream_checked(path) : open_included_logged(path, parent, reason_text, size);
    if (!f) {
        if (level == 0)
            file_trouble("Cannot read sms file %s.", path);
        return nullptr;
    }
    // The owner is taken before a rewrite below can change it.
    if (own)
        *own = context_of(path, f);
    char first[3];
    size_t got = fread(first, 1, 3, f);
    if (got < 3 || memcmp(first, msgfile_bom, 3) != 0) {
        rewind(f);
        return f;
    }
    if (level != 0)
        return f;
    struct stat sb;
    if (sys_fstat(fileno(f), &sb, nullptr) != 0 || sb.st_size <= 3) {
        // A file of the mark alone, or of an unknown size, is left as it is.
        return f;
    }
    // The rest is copied in bounded pieces: the file's size costs no memory.
    int copied = replace_file_streamed(path, [&](int out) { return copy_file_tail(fileno(f), 3, out); });
    fclose(f);
    if (copied < 0) {
        file_trouble("Cannot remove BOM from sms file %s.", path);
        return nullptr;
    }
    f = sys_open_stream_checked(path);
    if (!f)
        file_trouble("Cannot reopen (after removing BOM) sms file %s.", path);
    return f;
}

static void copy_limited(char *dst, size_t size, const char *value)
{
    if (strlen(value) < size)
        copy_text(dst, size, value);
}

static void read_header_file(const char *path, int level, outgoing_header *header, char *macros,
                             const include_context *parent);

static void apply_header_line(char *line, int level, outgoing_header *h, char *macros,
                              const include_context *own)
{
    size_t n;
    char *value;
    // Order matters only where one name could begin another; none does.
    if (match_header(line, HDR_TO, &n)) {
        value = trim_spaces(line + n);
        if (strlen(value) < sizeof h->to)
            parse_destination(value, h->to, sizeof h->to);
        if (strcmp(h->to, "s") == 0)
            h->to[0] = 0;
    } else if (match_header(line, HDR_TO_TOA, &n)) {
        value = trim_spaces(line + n);
        if (strcasecmp(value, "unknown") == 0)
            h->to_toa = 0;
        else if (strcasecmp(value, "international") == 0)
            h->to_toa = 1;
        else if (strcasecmp(value, "national") == 0)
            h->to_toa = 2;
        else
            h->to_toa = -2;
    } else if (match_header(line, HDR_FROM, &n)) {
        copy_limited(h->from, sizeof h->from, trim_spaces(line + n));
    } else if (match_header(line, HDR_SMSC, &n)) {
        value = trim_spaces(line + n);
        if (strlen(value) < sizeof h->smsc) {
            char packed[100];
            size_t k = 0;
            for (const char *p = value; *p; p++)
                if (*p != ' ' && *p != '\t')
                    packed[k++] = *p;
            packed[k] = 0;
            const char *s = packed;
            if (strncmp(s, "00", 2) == 0)
                s += 2;
            else if (*s == '+')
                s++;
            copy_text(h->smsc, sizeof h->smsc, s);
        }
    } else if (match_header(line, HDR_FLASH, &n)) {
        h->flash = yes_no(trim_spaces(line + n));
    } else if (match_header(line, HDR_PROVIDER, &n) || match_header(line, HDR_QUEUE, &n)) {
        copy_limited(h->queue_name, sizeof h->queue_name, trim_spaces(line + n));
    } else if (match_header(line, HDR_BINARY, &n)) {
        h->alphabet = yes_no(trim_spaces(line + n)) ? 1 : 0;
    } else if (match_header(line, HDR_REPORT, &n)) {
        h->report = yes_no(trim_spaces(line + n));
    } else if (match_header(line, HDR_AUTOSPLIT, &n)) {
        h->autosplit = atoi(trim_spaces(line + n));
    } else if (match_header(line, HDR_VALIDITY, &n)) {
        h->validity = parse_validity(trim_spaces(line + n), h->validity);
    } else if (match_header(line, HDR_VOICECALL, &n)) {
        h->voicecall = yes_no(trim_spaces(line + n));
    } else if (match_header(line, HDR_HEX, &n)) {
        h->hex = yes_no(trim_spaces(line + n));
    } else if (match_header(line, HDR_REPLACE, &n)) {
        int r = atoi(trim_spaces(line + n));
        h->replace_msg = (r < 0 || r > 7) ? 0 : r;
    } else if (match_header(line, HDR_ALPHABET, &n)) {
        h->alphabet = parse_alphabet(trim_spaces(line + n));
    } else if (strncmp(line, "UDH-DATA:", 9) == 0 || strncmp(line, "UDH-DUMP:", 9) == 0) {
        copy_limited(h->udh_data, sizeof h->udh_data, trim_spaces(line + 9));
    } else if (strncmp(line, "UDH:", 4) == 0) {
        h->with_udh = yes_no(trim_spaces(line + 4));
    } else if (match_header(line, HDR_INCLUDE, &n)) {
        // One level of inclusion: an Include: inside an included file is ignored.
        if (level == 0)
            read_header_file(trim_spaces(line + n), 1, h, macros, own);
    } else if (match_header(line, HDR_MACRO, &n)) {
        if (macros)
            add_macro(macros, line + n);
    } else if (match_header(line, HDR_SYSTEM_MESSAGE, &n)) {
        value = trim_spaces(line + n);
        h->system_message = (strcasecmp(value, "ToSIM") == 0 || strcmp(value, "2") == 0) ? 2 : yes_no(value);
    } else if (match_header(line, HDR_RETRIES, &n)) {
        h->retries = atoi(trim_spaces(line + n));
    } else if (match_header(line, HDR_MESSAGE_REFERENCE, &n)) {
        h->message_reference = atoi(trim_spaces(line + n));
    } else if (match_header(line, HDR_REJECT_DUPLICATES, &n)) {
        h->reject_duplicates = yes_no(trim_spaces(line + n));
    } else if (match_header(line, HDR_REPLY_PATH, &n)) {
        h->reply_path = yes_no(trim_spaces(line + n));
    } else if (match_header(line, HDR_TEXT_IS_PDU, &n)) {
        h->text_is_pdu = yes_no(trim_spaces(line + n));
    } else if (match_header(line, HDR_CLASS, &n)) {
        h->message_class = atoi(trim_spaces(line + n));
    } else if (match_header(line, HDR_DCS_HEX, &n)) {
        h->dcs = parse_dcs_hex(trim_spaces(line + n));
    } else if (match_header(line, HDR_PING, &n)) {
        h->ping = yes_no(trim_spaces(line + n));
    } else if (match_header(line, HDR_LANGUAGE, &n)) {
        h->language = parse_language(trim_spaces(line + n));
    } else if (match_header(line, HDR_LANGUAGE_EXT, &n)) {
        h->language_ext = parse_language(trim_spaces(line + n));
    }
}

static void apply_header_lines(line_source &src, int level, outgoing_header *header, char *macros,
                               const include_context *own)
{
    char line[HEADER_LINE_SIZE];
    msgfile_line info;
    while (next_line(src, line, sizeof line, &info)) {
        if (info.blank)
            break;
        apply_header_line(line, level, header, macros, own);
    }
}

static void read_header_file(const char *path, int level, outgoing_header *header, char *macros,
                             const include_context *parent)
{
    if (level == 0)
        reset_header(header, macros);
    include_context own = {path, 0, 0, 0};
    FILE *f =
        open_skipping_bom(path, level, parent, &own, header->include_error, sizeof header->include_error);
    if (!f)
        return;
    line_source src = stream_source(f);
    apply_header_lines(src, level, header, macros, &own);
    fclose(f);
}

void take_message_snapshot(const char *path, message_snapshot *s)
{
    copy_text(s->path, sizeof s->path, path);
    s->whole = 0;
    s->mark_removed = 0;
    s->owner_known = 0;
    s->length = 0;
    struct stat sb;
    unique_fd fd(sys_open_checked(path, O_RDONLY, 0, false, &sb));
    // The path readers go on from here and log what failed.
    if (!fd)
        return;
    s->owner_known = 1;
    s->uid = sb.st_uid;
    s->gid = sb.st_gid;
    // Anything but a regular file of a size that fits is read by its path, as it always was.
    if (!S_ISREG(sb.st_mode) || sb.st_size >= (off_t)sizeof s->data)
        return;
    // As long as the fstat said: a picked file is no longer written.
    ssize_t got = sys_read_full(fd.get(), s->data, (size_t)sb.st_size);
    if (got < 0)
        return;
    s->length = (size_t)got;
    s->whole = 1;
}

static include_context owner_of(const message_snapshot *s)
{
    return {s->path, s->owner_known, s->uid, s->gid};
}

// The bytes the body readers see: without the mark that the header read removed
// from the file.
static line_source body_source(const message_snapshot *s)
{
    size_t from = s->mark_removed ? 3 : 0;
    return {nullptr, s->data + from, s->length - from, 0};
}

// Removes a leading byte-order mark from the file as open_skipping_bom does;
// where the header begins, or -1 when the mark stays.
static long header_start(message_snapshot *s)
{
    if (s->mark_removed)
        return 3;
    if (s->length < 3 || memcmp(s->data, msgfile_bom, 3) != 0)
        return 0;
    if (s->length == 3)
        return 3;   // a file of the mark alone is left as it is
    if (replace_file_atomically(s->path, s->data + 3, s->length - 3) < 0) {
        file_trouble("Cannot remove BOM from sms file %s.", s->path);
        return -1;
    }
    s->mark_removed = 1;
    return 3;
}

void read_outgoing_header(message_snapshot *s, outgoing_header *header, char *macros)
{
    if (!s->whole) {
        read_header_file(s->path, 0, header, macros, nullptr);
        return;
    }
    reset_header(header, macros);
    long from = header_start(s);
    if (from < 0)
        return;
    include_context own = owner_of(s);
    line_source src = {nullptr, s->data + from, s->length - (size_t)from, 0};
    apply_header_lines(src, 0, header, macros, &own);
}

// The snapshot of the path readers; a caller that reads a file more than once
// keeps its own.
static message_snapshot *snapshot_of(const char *path)
{
    static message_snapshot s;
    take_message_snapshot(path, &s);
    return &s;
}

void read_outgoing_header(const char *path, int level, outgoing_header *header, char *macros)
{
    if (level != 0)
        read_header_file(path, level, header, macros, nullptr);
    else
        read_outgoing_header(snapshot_of(path), header, macros);
}

// Positions the file at its body; an Include: at level 0 calls back for the
// included file so that its body comes first.
template <typename IncludeFn>
static void skip_header_with_include(line_source &src, int level, IncludeFn include)
{
    char line[HEADER_LINE_SIZE];
    msgfile_line info;
    size_t n;
    while (next_line(src, line, sizeof line, &info)) {
        if (info.blank)
            break;
        if (level == 0 && match_header(line, HDR_INCLUDE, &n))
            include(trim_spaces(line + n));
    }
}

static void read_body_lines(line_source &src, int level, int convert, char *text, int *length, char *macros,
                            char **notes, const include_context *own);

static void read_body_file(const char *path, int level, int convert, char *text, int *length, char *macros,
                           char **notes, const include_context *parent)
{
    if (level == 0) {
        text[0] = 0;
        *length = 0;
    }
    FILE *f = level == 0 ? sys_open_stream_checked(path) : open_included_logged(path, parent, nullptr, 0);
    if (!f) {
        if (level == 0)
            file_trouble("Cannot read sms file %s.", path);
        return;
    }
    include_context own = context_of(path, f);
    // An included file may begin with a byte-order mark; it is skipped there.
    if (level != 0) {
        char first[3];
        if (fread(first, 1, 3, f) != 3 || memcmp(first, msgfile_bom, 3) != 0)
            rewind(f);
    }
    line_source src = stream_source(f);
    read_body_lines(src, level, convert, text, length, macros, notes, &own);
    fclose(f);
}

// The body after the header lines of src, appended to text.
static void read_body_lines(line_source &src, int level, int convert, char *text, int *length, char *macros,
                            char **notes, const include_context *own)
{
    skip_header_with_include(src, level, [&](const char *include_path) {
        read_body_file(include_path, 1, convert, text, length, macros, notes, own);
    });
    static char body[BODY_BUFFER_SIZE];
    size_t got = read_rest(src, body, BODY_SIZE);
    if (got == 0)
        return;
    if (*length < 0)
        *length = 0;
    size_t room = BODY_SIZE > *length ? (size_t)(BODY_SIZE - *length) : 0;
    if (convert == 1) {
        body[got] = 0;
        if (macros && macros[0]) {
            substitute_macros(body, BODY_BUFFER_SIZE, macros);
            got = strlen(body);
        }
        while (got > 0 && body[got - 1] == 0x1A)
            got--;
        if (global_settings.trim_text) {
            size_t trimmed = got;
            while (trimmed > 0 && (body[trimmed - 1] == ' ' || body[trimmed - 1] == '\t' ||
                                   body[trimmed - 1] == '\r' || body[trimmed - 1] == '\n'))
                trimmed--;
            if (trimmed > 0)
                got = trimmed;
        }
        body[got] = 0;
        int added = text_to_gsm(body, (int)got, text + *length, (int)room + 1, global_settings.outgoing_utf8,
                                nullptr, notes);
        if (added > 0)
            *length += added;
        text[*length] = 0;
    } else {
        if (got > room)
            got = room;
        memcpy(text + *length, body, got);
        *length += (int)got;
        text[*length] = 0;
    }
}

long long message_body_size(const char *path)
{
    struct stat sb;
    unique_file f(sys_open_stream_checked(path, false, &sb));
    if (!f)
        return -1;
    line_source src = stream_source(f.get());
    skip_header_with_include(src, 1, [](const char *) {});
    off_t start = ftello(f.get());
    if (start < 0)
        return -1;
    off_t end = sb.st_size;
    // Only the tail is looked at, from the end back to the first byte of text.
    char piece[4096];
    while (end > start) {
        size_t want = end - start > (off_t)sizeof piece ? sizeof piece : (size_t)(end - start);
        ssize_t n = sys_pread_full(fileno(f.get()), piece, want, end - (off_t)want);
        if (n != (ssize_t)want)
            return -1;
        size_t i = want;
        while (i > 0 && strchr(" \t\r\n\x1A", piece[i - 1]) && piece[i - 1])
            i--;
        end -= (off_t)(want - i);
        if (i > 0)
            break;
    }
    return (long long)(end - start);
}

// A byte message_body_size leaves out at the end of a body.
static int trailing_filler(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0x1A;
}

long long message_body_size(const message_snapshot *s)
{
    if (!s->whole)
        return message_body_size(s->path);
    line_source src = body_source(s);
    skip_header_with_include(src, 1, [](const char *) {});
    size_t end = src.length;
    while (end > src.at && trailing_filler(src.data[end - 1]))
        end--;
    return (long long)(end - src.at);
}

void read_message_body(const message_snapshot *s, int convert, char *text, int *length, char *macros,
                       char **notes)
{
    if (!s->whole) {
        read_body_file(s->path, 0, convert, text, length, macros, notes, nullptr);
        return;
    }
    text[0] = 0;
    *length = 0;
    include_context own = owner_of(s);
    line_source src = body_source(s);
    read_body_lines(src, 0, convert, text, length, macros, notes, &own);
}

void read_message_body(const char *path, int level, int convert, char *text, int *length, char *macros,
                       char **notes)
{
    if (level != 0)
        read_body_file(path, level, convert, text, length, macros, notes, nullptr);
    else
        read_message_body(snapshot_of(path), convert, text, length, macros, notes);
}

// Formats a hex-body error into shared_text, logs it and raises the alarm.
static void hex_trouble(char *error_text, const char *format, const char *path, const char *detail)
{
    // A format with one field ignores the detail.
    log_alarm(3, format, path, detail);
    if (error_text)
        copy_text(error_text, 1024, shared_text);
}

// The error text is the log message without " <path>".
static void strip_path(char *error_text, const char *path)
{
    if (!error_text || !path[0])
        return;
    char *at = strstr(error_text, path);
    if (!at)
        return;
    char *from = at > error_text ? at - 1 : at;
    memmove(from, at + strlen(path), strlen(at + strlen(path)) + 1);
}

static int read_hex_lines(line_source &src, const char *path, int level, char *data, int *length,
                          char *macros, char *error_text, const include_context *own);

// Returns 0 after an error (the data is then empty).
static int read_hex_file(const char *path, int level, char *data, int *length, char *macros, char *error_text,
                         const include_context *parent)
{
    FILE *f = nullptr;
    if (level == 0) {
        f = sys_open_stream_checked(path);
    } else {
        const char *reason;
        f = open_included(path, parent, &reason);
        if (!f && reason) {
            include_refused(path, parent, reason, error_text, 1024);
            *length = 0;
            data[0] = 0;
            return 0;
        }
    }
    if (!f) {
        hex_trouble(error_text, "Cannot read sms file %s.", path, nullptr);
        strip_path(error_text, path);
        return 0;
    }
    include_context own = context_of(path, f);
    if (level != 0) {
        char first[3];
        if (fread(first, 1, 3, f) != 3 || memcmp(first, msgfile_bom, 3) != 0)
            rewind(f);
    }
    line_source src = stream_source(f);
    int ok = read_hex_lines(src, path, level, data, length, macros, error_text, &own);
    fclose(f);
    return ok;
}

// The hex digit pairs of a line (comments cut, blanks dropped) into data: 1 done,
// 0 refused (error_text says why), -1 the body is full.
static int add_hex_digits(char *line, const char *path, char *data, int *length, char *error_text)
{
    for (const char *cut = "/'#:"; *cut; cut++)
        if (char *c = strchr(line, *cut))
            *c = 0;
    char *out = line;
    for (char *in = line; *in; in++)
        if (*in != ' ')
            *out++ = *in;
    *out = 0;
    int n = (int)strlen(line);
    if (n % 2) {
        hex_trouble(error_text, "Hex presentation error in sms file %s: incorrect length of data: \"%s\".",
                    path, line);
        return 0;
    }
    for (int i = 0; i < n; i += 2) {
        int hi = hex_digit_value(line[i]), lo = hex_digit_value(line[i + 1]);
        // Both digits must be hexadecimal: "0G" is refused like "G0".
        if (hi < 0 || lo < 0) {
            hex_trouble(error_text, "Hex conversion error in sms file %s: \"%s\".", path, line + i);
            return 0;
        }
        if (*length + 1 >= BODY_SIZE)
            return -1;
        data[(*length)++] = (char)(hi * 16 + lo);
    }
    return 1;
}

static int read_hex_lines(line_source &src, const char *path, int level, char *data, int *length,
                          char *macros, char *error_text, const include_context *own)
{
    int ok = 1;
    skip_header_with_include(src, level, [&](const char *include_path) {
        if (ok && !read_hex_file(include_path, 1, data, length, macros, error_text, own))
            ok = 0;
    });
    static char line[BODY_BUFFER_SIZE];
    msgfile_line info;
    int open_length = -1;   // index of the reserved LENGTH byte
    int too_long = 0;
    while (ok && !too_long && next_line(src, line, sizeof line, &info)) {
        // A cut line would lose data silently: refuse the body instead.
        if (info.cut) {
            too_long = 1;
            break;
        }
        remove_control_chars(line);
        char *p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        memmove(line, p, strlen(p) + 1);
        substitute_macros(line, sizeof line, macros);
        int n = (int)strlen(line);
        if (strncmp(line, "INLINESTRING:", 13) == 0) {
            if (*length + n - 11 >= BODY_SIZE) {
                too_long = 1;
                break;
            }
            data[(*length)++] = 0x03;
            memcpy(data + *length, line + 13, (size_t)(n - 13));
            *length += n - 13;
            data[(*length)++] = 0x00;
        } else if (strncmp(line, "STRING:", 7) == 0) {
            if (*length + n - 7 >= BODY_SIZE) {
                too_long = 1;
                break;
            }
            memcpy(data + *length, line + 7, (size_t)(n - 7));
            *length += n - 7;
        } else if (strncmp(line, "LENGTH", 6) == 0) {
            if (open_length < 0) {
                if (*length + 1 >= BODY_SIZE) {
                    too_long = 1;
                    break;
                }
                open_length = (*length)++;
            } else {
                data[open_length] = (char)((*length - open_length - 1) % 256);
                open_length = -1;
            }
        } else {
            int added = add_hex_digits(line, path, data, length, error_text);
            ok = added != 0;
            too_long = added < 0;
        }
    }
    if (ok && !too_long && open_length >= 0) {
        hex_trouble(error_text, "LENGTH termination error in sms file %s.", path, nullptr);
        ok = 0;
    }
    if (ok && too_long) {
        hex_trouble(error_text, "Data is too long in sms file %s.", path, nullptr);
        ok = 0;
    }
    if (!ok) {
        *length = 0;
        data[0] = 0;
        strip_path(error_text, path);
    }
    return ok;
}

void read_hex_body(const message_snapshot *s, char *data, int *length, char *macros, char *error_text)
{
    data[0] = 0;
    *length = 0;
    if (error_text)
        error_text[0] = 0;
    if (!s->whole) {
        read_hex_file(s->path, 0, data, length, macros, error_text, nullptr);
        return;
    }
    include_context own = owner_of(s);
    line_source src = body_source(s);
    read_hex_lines(src, s->path, 0, data, length, macros, error_text, &own);
}

void read_hex_body(const char *path, int level, char *data, int *length, char *macros, char *error_text)
{
    if (level == 0)
        read_hex_body(snapshot_of(path), data, length, macros, error_text);
    else
        read_hex_file(path, level, data, length, macros, error_text, nullptr);
}
