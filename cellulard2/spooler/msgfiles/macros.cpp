#include "spooler/msgfiles/macros.h"

#include <cstring>

#include "spooler/msgfiles/msgfile.h"

// First occurrence of the n bytes of name in text.
static char *strstr_n(char *text, const char *name, size_t n)
{
    for (char *p = text; *p; p++)
        if (*p == *name && strncmp(p, name, n) == 0)
            return p;
    return nullptr;
}

// Bytes the definitions use, without the list's final NUL.
static size_t macro_list_used(const char *macros)
{
    const char *p = macros;
    while (*p)
        p += strlen(p) + 1;
    return (size_t)(p - macros);
}

int add_macro(char *macros, const char *value)
{
    if (!macros)
        return 0;
    char clean[MACRO_LIST_SIZE + 1];
    size_t n = 0;
    for (const char *p = value; *p && n < sizeof clean - 1; p++)
        if ((unsigned char)*p >= 0x20)
            clean[n++] = *p;
    clean[n] = 0;
    const char *def = clean;
    while (*def == ' ' || *def == '\t')
        def++;
    const char *eq = strchr(def, '=');
    if (!eq || eq == def)
        return 0;
    size_t name_len = (size_t)(eq - def) + 1;   // the "=" included

    for (char *entry = macros; *entry; entry += strlen(entry) + 1) {
        if (strncmp(entry, def, name_len) == 0) {
            size_t entry_size = strlen(entry) + 1;
            size_t tail = macro_list_used(entry + entry_size) + 1;
            memmove(entry, entry + entry_size, tail);
            break;
        }
    }
    size_t used = macro_list_used(macros);
    size_t len = strlen(def);
    if (used + len + 2 > MACRO_LIST_SIZE)
        return 0;
    memcpy(macros + used, def, len + 1);
    macros[used + len + 1] = 0;
    return 1;
}

int substitute_macros(char *text, size_t capacity, const char *macros)
{
    if (!macros || !macros[0] || !text)
        return 0;
    int result = 0;
    for (const char *def = macros; *def; def += strlen(def) + 1) {
        const char *eq = strchr(def, '=');
        if (!eq)
            continue;
        size_t name_len = (size_t)(eq - def);
        const char *value = eq + 1;
        size_t value_len = strlen(value);
        if (name_len == 0)
            continue;
        size_t text_len = strlen(text);
        char *at = text;
        while ((at = strstr_n(at, def, name_len)) != nullptr) {
            if (value_len > name_len && text_len - name_len + value_len >= capacity) {
                result = 1;
                break;
            }
            size_t rest = text_len - (size_t)(at - text) - name_len + 1;
            memmove(at + value_len, at + name_len, rest);
            memcpy(at, value, value_len);
            text_len = text_len - name_len + value_len;
            at += value_len;
        }
    }
    return result;
}
