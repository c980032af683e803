#include "coding/udh.h"

#include <cstdio>
#include <cstring>

#include "foundation/text.h"

namespace {

const char *element_name(int id)
{
    switch (id) {
    case 0x00: return "Concatenated short messages, 8-bit reference number";
    case 0x01: return "Special SMS Message Indication";
    case 0x02: return "Reserved";
    case 0x03: return "Value not used to avoid misinterpretation as <LF> character";
    case 0x04: return "Application port addressing scheme, 8 bit address";
    case 0x05: return "Application port addressing scheme, 16 bit address";
    case 0x06: return "SMSC Control Parameters";
    case 0x07: return "UDH Source Indicator";
    case 0x08: return "Concatenated short message, 16-bit reference number";
    case 0x09: return "Wireless Control Message Protocol";
    case 0x0A: return "Text Formatting";
    case 0x0B: return "Predefined Sound";
    case 0x0C: return "User Defined Sound (iMelody max 128 bytes)";
    case 0x0D: return "Predefined Animation";
    case 0x0E: return "Large Animation (16*16 times 4 = 32*4 =128 bytes)";
    case 0x0F: return "Small Animation (8*8 times 4 = 8*4 =32 bytes)";
    case 0x10: return "Large Picture (32*32 = 128 bytes)";
    case 0x11: return "Small Picture (16*16 = 32 bytes)";
    case 0x12: return "Variable Picture";
    case 0x13: return "User prompt indicator";
    case 0x14: return "Extended Object";
    case 0x15: return "Reused Extended Object";
    case 0x16: return "Compression Control";
    case 0x17: return "Object Distribution Indicator";
    case 0x18: return "Standard WVG object";
    case 0x19: return "Character Size WVG object";
    case 0x1A: return "Extended Object Data Request Command";
    case 0x20: return "RFC 822 E-Mail Header";
    case 0x21: return "Hyperlink format element";
    case 0x22: return "Reply Address Element";
    case 0x23: return "Enhanced Voice Mail Information";
    case 0x24: return "National Language Single Shift";
    case 0x25: return "National Language Locking Shift";
    default: break;
    }
    if (id >= 0x1B && id <= 0x1F)
        return "Reserved for future EMS features";
    if (id >= 0x70 && id <= 0x7F)
        return "(U)SIM Toolkit Security Headers";
    if (id >= 0x80 && id <= 0x9F)
        return "SME to SME specific use";
    if (id >= 0xC0 && id <= 0xDF)
        return "SC specific use";
    return "Reserved for future use";
}

// Header octets with a checked length octet and element chain; count or -1.
int parse_header(const char *text, unsigned char *octets)
{
    int count = udh_text_octets(text, octets, UDH_MAX_OCTETS + 1);
    if (count <= 0 || octets[0] != count - 1)
        return -1;
    for (int i = 1; i < count;) {
        if (i + 1 >= count)
            return -1;
        int length = octets[i + 1];
        if (i + 2 + length > count)
            return -1;
        i += 2 + length;
    }
    return count;
}

// Position of the first concatenation element, 0 none; its kind in *kind.
int find_concatenation(const unsigned char *octets, int count, int *kind, int *reference, int *parts,
                       int *part)
{
    for (int i = 1; i < count; i += 2 + octets[i + 1]) {
        int id = octets[i], length = octets[i + 1];
        if (id == 0x00 && length == 3) {
            *kind = 1;
            if (reference)
                *reference = octets[i + 2];
            if (parts)
                *parts = octets[i + 3];
            if (part)
                *part = octets[i + 4];
            return i;
        }
        if (id == 0x08 && length == 4) {
            *kind = 2;
            if (reference)
                *reference = octets[i + 2] * 256 + octets[i + 3];
            if (parts)
                *parts = octets[i + 4];
            if (part)
                *part = octets[i + 5];
            return i;
        }
        if (id == 0x00 || id == 0x08)
            return -1;   // a concatenation element of a wrong size
    }
    return 0;
}

// Parses the header into octets and finds its concatenation element: the
// element's index, 0 for an empty header or none, -1 for a header not valid.
int locate_concatenation(const char *udh, unsigned char *octets, int *count, int *kind, int *reference,
                         int *parts, int *part)
{
    *count = 0;
    if (!udh || !udh[0])
        return 0;
    *count = parse_header(udh, octets);
    if (*count < 0)
        return -1;
    return find_concatenation(octets, *count, kind, reference, parts, part);
}

}   // namespace

int hex_pair_value(const char *text)
{
    int high = hex_digit_value((unsigned char)text[0]);
    int low = high < 0 && text[0] == 0 ? 0 : hex_digit_value((unsigned char)text[1]);
    return (high < 0 ? 0 : high) * 16 + (low < 0 ? 0 : low);
}

int hex_octet(const char *text)
{
    if (!text || !text[0])
        return -1;
    int high = hex_digit_value((unsigned char)text[0]);
    if (high < 0)
        return -1;
    int low = hex_digit_value((unsigned char)text[1]);
    if (low < 0)
        return -1;
    return high * 16 + low;
}

int udh_text_octets(const char *text, unsigned char *octets, int max)
{
    const char *p = text;
    while (*p == ' ')
        p++;
    int count = 0;
    while (*p) {
        int value = hex_octet(p);
        if (value < 0 || count >= max)
            return -1;
        octets[count++] = (unsigned char)value;
        p += 2;
        if (*p == ' ') {
            p++;
            if (*p == ' ' || !*p) {   // only trailing blanks may follow a double blank
                while (*p == ' ')
                    p++;
                if (*p)
                    return -1;
            }
        } else if (*p) {
            return -1;
        }
    }
    return count;
}

int udh_text_valid(const char *text)
{
    unsigned char octets[UDH_MAX_OCTETS + 1];
    return parse_header(text, octets) > 0;
}

int udh_octets_text(const unsigned char *octets, int count, char *text, size_t size)
{
    if (size == 0)
        return 0;
    if (count <= 0) {
        text[0] = 0;
        return 0;
    }
    if ((size_t)count * 3 > size) {
        text[0] = 0;
        return 0;
    }
    static const char digits[] = "0123456789ABCDEF";
    size_t n = 0;
    for (int i = 0; i < count; i++) {
        if (i)
            text[n++] = ' ';
        text[n++] = digits[octets[i] >> 4];
        text[n++] = digits[octets[i] & 15];
    }
    text[n] = 0;
    return (int)n;
}

int explain_udh(const char *udh, char *out)
{
    out[0] = 0;
    unsigned char octets[UDH_MAX_OCTETS + 1];
    int count = udh_text_octets(udh, octets, UDH_MAX_OCTETS + 1);
    if (count <= 0)
        return -1;
    size_t n = (size_t)snprintf(out, UDH_EXPLAIN_SIZE, "Length=%i", octets[0]);
    if (octets[0] != count - 1)
        return -1;
    for (int i = 1; i < count; i += 2 + octets[i + 1]) {
        if (i + 1 >= count || i + 2 + octets[i + 1] > count)
            return -1;
        int written =
            snprintf(out + n, UDH_EXPLAIN_SIZE - n, ", [%02X]%s", octets[i], element_name(octets[i]));
        if (written < 0 || n + (size_t)written >= UDH_EXPLAIN_SIZE)
            return -1;
        n += (size_t)written;
    }
    return 0;
}

int get_concatenation(const char *udh, int *reference, int *parts, int *part)
{
    unsigned char octets[UDH_MAX_OCTETS + 1];
    int count = 0, kind = 0;
    int at = locate_concatenation(udh, octets, &count, &kind, reference, parts, part);
    return at < 0 ? -1 : at == 0 ? 0 : kind;
}

int extract_concatenation(char *udh, int *reference, int *parts, int *part)
{
    unsigned char octets[UDH_MAX_OCTETS + 1];
    int count = 0, kind = 0;
    int at = locate_concatenation(udh, octets, &count, &kind, reference, parts, part);
    if (at <= 0)
        return at < 0 ? -1 : 0;
    int size = 2 + octets[at + 1];
    memmove(octets + at, octets + at + size, (size_t)(count - at - size));
    count -= size;
    octets[0] = (unsigned char)(count - 1);
    if (count == 1)
        udh[0] = 0;
    else
        udh_octets_text(octets, count, udh, UDH_TEXT_SIZE);
    return kind;
}

int remove_concatenation(char *udh)
{
    int reference, parts, part;
    return extract_concatenation(udh, &reference, &parts, &part);
}

int shift_languages_from_udh(const char *udh, int *language, int *language_ext)
{
    if (language)
        *language = -1;
    if (language_ext)
        *language_ext = -1;
    unsigned char octets[UDH_MAX_OCTETS + 1];
    if (!udh || !udh[0])
        return 0;
    int count = parse_header(udh, octets);
    if (count < 0)
        return 0;
    int found = 0;
    for (int i = 1; i < count; i += 2 + octets[i + 1]) {
        int id = octets[i], length = octets[i + 1];
        if (length != 1 || octets[i + 2] > 13)
            continue;
        if (id == 0x25) {
            if (language)
                *language = octets[i + 2];
            found++;
        } else if (id == 0x24) {
            if (language_ext)
                *language_ext = octets[i + 2];
            found++;
        }
    }
    return found;
}
