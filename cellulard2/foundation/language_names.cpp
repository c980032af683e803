#include "foundation/language_names.h"

#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

const char *const language_names[LANGUAGE_NAME_COUNT] = {
    "basic",    "Turkish", "Spanish", "Portuguese", "Bengali and Assemese",
    "Gujarati", "Hindi",   "Kannada", "Malayalam",  "Oriya",
    "Punjabi",  "Tamil",   "Telugu",  "Urdu"};

int begins_with_nocase(const char *name, const char *word)
{
    size_t n = strlen(word);
    return n <= strlen(name) && strncasecmp(name, word, n) == 0;
}

}   // namespace

const char *language_name(int id)
{
    return id >= 0 && id < LANGUAGE_NAME_COUNT ? language_names[id] : "";
}

int parse_language(const char *text)
{
    if (!text)
        return -1;
    char word[32];
    size_t n = 0;
    while (*text == ' ' || *text == '\t')
        text++;
    while (text[n] && text[n] != ' ' && text[n] != '\t' && n < sizeof(word) - 1) {
        word[n] = text[n];
        n++;
    }
    word[n] = 0;
    if (n == 0)
        return -1;
    for (int id = 0; id < LANGUAGE_NAME_COUNT; id++)
        if (begins_with_nocase(language_names[id], word))
            return id;
    if (begins_with_nocase("Bengali", word) || begins_with_nocase("Assemese", word))
        return 4;
    int id = 0;
    for (size_t i = 0; i < n; i++) {
        if (!isdigit((unsigned char)word[i]))
            return -1;
        id = id * 10 + (word[i] - '0');
        if (id >= LANGUAGE_NAME_COUNT)
            return -1;
    }
    return id;
}
