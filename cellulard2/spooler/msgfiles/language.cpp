#include "spooler/msgfiles/language.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/text.h"

// Every report goes to standard error and to the log as a trouble line.
static void language_error(int *errors, const char *format, ...) __attribute__((format(printf, 2, 3)));
static void language_error(int *errors, const char *format, ...)
{
    char text[4300];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    fprintf(stderr, "%s\n", text);
    write_log_text(2, 1, text);
    ++*errors;
}

// 'j','J' becomes j'J': commas and blanks go, doubled quotes become one, the
// leading quote goes, and the last entry gets its closing quote.
static void clean_char_list(char *value)
{
    char *out = value;
    for (const char *in = value; *in; in++) {
        if (*in == ',' || *in == ' ' || *in == '\t')
            continue;
        *out++ = *in;
    }
    *out = 0;
    out = value;
    for (const char *in = value; *in; in++) {
        *out++ = *in;
        if (in[0] == '\'' && in[1] == '\'')
            in++;
    }
    *out = 0;
    if (value[0] == '\'')
        memmove(value, value + 1, strlen(value));
    size_t n = strlen(value);
    if (n > 0 && value[n - 1] != '\'' && n < 100) {
        value[n] = '\'';
        value[n + 1] = 0;
    }
}

static int datetime_format_usable(const char *format)
{
    if (!strchr(format, '%'))
        return 0;
    char out[81];
    time_t now = time(nullptr);
    struct tm tm_now;
    localtime_r(&now, &tm_now);
    size_t n = strftime(out, sizeof out, format, &tm_now);
    return n > 0 && strcmp(out, format) != 0;
}

static int never_left_out(const char *name)
{
    return strcasecmp(name, "From:") == 0 || strcasecmp(name, "Received:") == 0 ||
           strcasecmp(name, "missed") == 0 || strcasecmp(name, "CALL MISSED") == 0;
}

int load_language_file()
{
    if (!global_settings.language_file[0])
        return 0;
    FILE *f = sys_open_stream(global_settings.language_file, "r");
    int errors = 0;
    if (!f) {
        language_error(&errors, "Cannot read language file %s: %s", global_settings.language_file,
                       strerror(errno));
        return errors;
    }
    char name[32];
    static char value[4096];
    int r;
    while ((r = next_setting_line(f, name, sizeof name, value, sizeof value)) != 0) {
        if (r < 0) {
            language_error(&errors, "Syntax Error in language file: %s", value);
            continue;
        }
        if (line_is_blank(value)) {
            language_error(&errors, "%s has no value in language file.", name);
            continue;
        }
        if (strlen(value) >= TRANSLATION_SIZE) {
            language_error(&errors, "Too long value for %s in language file: %s", name, value);
            continue;
        }
        if (value[0] == '-') {
            size_t skip = 1;
            while (is_blank_char(value[skip]))
                skip++;
            memmove(value + 1, value + skip, strlen(value + skip) + 1);
            if (never_left_out(name)) {
                language_error(&errors,
                               "In language file, translation for %s cannot start with '-' character", name);
                continue;
            }
        }
        if (strcasecmp(name, "incoming") == 0) {
            translate_incoming = yes_no(value);
        } else if (strcasecmp(name, "datetime") == 0) {
            if (datetime_format_usable(value))
                copy_text(global_settings.datetime, sizeof global_settings.datetime, value);
            else
                language_error(&errors, "In language file, format for datetime is completelly wrong: \"%s\"",
                               value);
        } else if (strcasecmp(name, "yes_word") == 0) {
            copy_text(yes_word, sizeof yes_word, value);
        } else if (strcasecmp(name, "no_word") == 0) {
            copy_text(no_word, sizeof no_word, value);
        } else if (strcasecmp(name, "yes_chars") == 0 || strcasecmp(name, "no_chars") == 0) {
            clean_char_list(value);
            if (!value[0])
                language_error(&errors, "%s has an incomplete value in language file", name);
            else
                copy_text(strcasecmp(name, "yes_chars") == 0 ? yes_chars : no_chars, TRANSLATION_SIZE, value);
        } else {
            int k;
            for (k = 0; k < HEADER_KEY_COUNT; k++)
                if (strcasecmp(name, default_header_name((header_key)k)) == 0)
                    break;
            if (k < HEADER_KEY_COUNT)
                copy_text(header_translations[k], TRANSLATION_SIZE, value);
            else
                language_error(&errors, "Unknown variable in language file: %s", name);
        }
    }
    fclose(f);
    if (errors == 0)
        write_log(6, 0, "Using language file %s", global_settings.language_file);
    return errors;
}
