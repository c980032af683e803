#include "foundation/header_names.h"

#include <cstring>

#include "foundation/text.h"

char header_translations[HEADER_KEY_COUNT][TRANSLATION_SIZE];
int translate_incoming = 1;
char yes_word[TRANSLATION_SIZE] = "yes";
char no_word[TRANSLATION_SIZE] = "no";
char yes_chars[TRANSLATION_SIZE];
char no_chars[TRANSLATION_SIZE];

// clang-format off
static const char *const default_names[HEADER_KEY_COUNT] = {
    "Alphabet:", "Autosplit:", "Binary:", "Call_type:", "Class:", "DCS_hex:",
    "Description:", "Fail_reason:", "Failed:", "Flash:", "From:", "From_SMSC:",
    "From_TOA:", "Hex:", "IMEI:", "IMSI:", "Include:", "Incomplete:", "Language:",
    "Language_ext:", "Length:", "Macro:", "Message_id:", "Message_reference:",
    "Modem:", "Name:", "Number:", "Original_filename:", "Ping:", "Priority:",
    "Provider:", "Received:", "Reject_duplicates:", "Replace:", "Reply_path:",
    "Report:", "Result:", "Retries:", "Sending_time:", "Sent:", "SMSC:",
    "Subject:", "System_message:", "Text_is_pdu:", "To:", "To_TOA:", "UDH-Type:",
    "Validity:", "Voicecall:", "Queue:",
    "missed", "CALL MISSED",
};
// clang-format on

const char *default_header_name(header_key key)
{
    return default_names[key];
}

void reset_language()
{
    memset(header_translations, 0, sizeof header_translations);
    translate_incoming = 1;
    copy_text(yes_word, sizeof yes_word, "yes");
    copy_text(no_word, sizeof no_word, "no");
    yes_chars[0] = 0;
    no_chars[0] = 0;
}

// A usable translation: not empty and not "-" alone; the leading "-" is not
// part of the name.
static const char *usable_translation(const char *translation)
{
    if (!translation || !translation[0])
        return nullptr;
    if (translation[0] == '-')
        return translation[1] ? translation + 1 : nullptr;
    return translation;
}

const char *written_header_name(const char *default_name, const char *translation)
{
    const char *t = usable_translation(translation);
    return t ? t : default_name;
}

const char *incoming_header_name(const char *default_name, const char *translation)
{
    return translate_incoming ? written_header_name(default_name, translation) : default_name;
}

int match_header_name(const char *line, const char *default_name, const char *translation, size_t *length)
{
    const char *t = usable_translation(translation);
    size_t n;
    if (t && strncmp(line, t, n = strlen(t)) == 0) {
        if (length)
            *length = n;
        return 1;
    }
    if (strncmp(line, default_name, n = strlen(default_name)) == 0) {
        if (length)
            *length = n;
        return 1;
    }
    if (length)
        *length = 0;
    return 0;
}

const char *written_name(header_key key)
{
    return written_header_name(default_names[key], header_translations[key]);
}

const char *incoming_name(header_key key)
{
    return incoming_header_name(default_names[key], header_translations[key]);
}

int match_header(const char *line, header_key key, size_t *length)
{
    return match_header_name(line, default_names[key], header_translations[key], length);
}

int header_left_out(header_key key)
{
    return header_translations[key][0] == '-';
}

static int begins_with_entry(const char *value, const char *list)
{
    const char *entry = list;
    while (*entry) {
        const char *end = strchr(entry, '\'');
        size_t n = end ? (size_t)(end - entry) : strlen(entry);
        if (n > 0 && strncmp(value, entry, n) == 0)
            return 1;
        if (!end)
            break;
        entry = end + 1;
    }
    return 0;
}

int language_yes_no(const char *value)
{
    if (yes_chars[0] && begins_with_entry(value, yes_chars))
        return 1;
    if (no_chars[0] && begins_with_entry(value, no_chars))
        return 0;
    return -1;
}
