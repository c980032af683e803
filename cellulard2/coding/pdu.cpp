#include "coding/pdu.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "coding/charset.h"
#include "coding/gsm_tables.h"
#include "coding/udh.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace {

const char hex_digits[] = "0123456789ABCDEF";

int is_old_mode(const char *mode)
{
    return mode && strcasecmp(mode, "old") == 0;
}

struct hex_writer {
    char *out;
    size_t size;
    size_t n = 0;
    int overflow = 0;
    void octet(int value)
    {
        if (n + 2 >= size) {
            overflow = 1;
            return;
        }
        out[n++] = hex_digits[(value >> 4) & 15];
        out[n++] = hex_digits[value & 15];
        out[n] = 0;
    }
};

int semi_octet_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    switch (c) {
    case '*': return 10;
    case '#': return 11;
    case 'a':
    case 'A': return 12;
    case 'b':
    case 'B': return 13;
    case 'c':
    case 'C': return 14;
    default: return -1;
    }
}

// Address digits of a number (other characters skipped); count or -1 when above max.
int number_digits(const char *number, unsigned char *digits, int max)
{
    int count = 0;
    for (const char *p = number; *p; p++) {
        int d = semi_octet_digit((unsigned char)*p);
        if (d < 0)
            continue;
        if (count >= max)
            return -1;
        digits[count++] = (unsigned char)d;
    }
    return count;
}

void write_semi_octets(hex_writer &w, const unsigned char *digits, int count)
{
    for (int i = 0; i < count; i += 2) {
        int low = digits[i], high = i + 1 < count ? digits[i + 1] : 15;
        w.octet(high << 4 | low);
    }
}

int fail_build(char *pdu, const char *reason)
{
    pdu[0] = 0;
    write_log(3, 0, "Cannot build the PDU: %s", reason);
    return -1;
}

int data_coding(int alphabet, int flash, int message_class, int system_message)
{
    int bits = alphabet == 1 ? 0x04 : alphabet == 2 ? 0x08 : 0x00;
    if (system_message == 2)
        return alphabet == 2 ? 0x1A : 0xF2 | bits;   // class 2 (SIM)
    if (system_message == 1 || flash > 0)
        return alphabet == 2 ? 0x18 : 0xF0 | bits;   // class 0
    if (message_class >= 0 && message_class <= 3)
        return 0x10 | bits | message_class;
    return bits;
}

// ---- decoding ----

struct decode_state {
    const unsigned char *octets;
    int count;
    int pos = 0;   // next octet
    char error[256] = "";
    int failed = 0;

    // Character position (from 1) of octet i in the PDU text.
    static int column(int i) { return i * 2 + 1; }

    void fail(int at, int width, const char *format, ...) __attribute__((format(printf, 4, 5)))
    {
        if (failed)
            return;
        failed = 1;
        char reason[200];
        va_list ap;
        va_start(ap, format);
        vsnprintf(reason, sizeof(reason), format, ap);
        va_end(ap);
        if (width > 1)
            snprintf(error, sizeof(error), "Position %i,%i: %s", column(at), width, reason);
        else
            snprintf(error, sizeof(error), "Position %i: %s", column(at), reason);
    }

    int octet(const char *what)
    {
        if (failed)
            return -1;
        if (pos >= count) {
            fail(pos, 0, "PDU is too short, %s is missing.", what);
            return -1;
        }
        return octets[pos++];
    }

    int need(int n, const char *what)
    {
        if (failed)
            return 0;
        if (pos + n > count) {
            fail(pos, 0, "PDU is too short, %s is cut.", what);
            return 0;
        }
        return 1;
    }
};

// The record is cleared by start_result: default member values would keep a
// 9 KiB image of it among the constants to copy from.
struct decode_result {
    decoded_pdu &d;
    int utf8;   // names in UTF-8, else ISO-8859-15
    // Text: GSM codes, data or a report, at most text_size - 1 bytes.
    char *text;
    int text_size;
    int length;
};

void start_result(decode_result &r)
{
    memset(&r.d, 0, sizeof(r.d));
    r.d.replace = -1;
    r.length = 0;
}

void add_warning(decode_result &r, const char *format, ...) __attribute__((format(printf, 2, 3)));
void add_warning(decode_result &r, const char *format, ...)
{
    char line[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof(line), format, ap);
    va_end(ap);
    size_t n = strlen(r.d.warnings);
    snprintf(r.d.warnings + n, sizeof(r.d.warnings) - n, "Warning: %s\n", line);
}

// Semi-octet digits of count digits into out; F fillers dropped.
void read_digits(const unsigned char *octets, int count, char *out, size_t size)
{
    static const char symbols[] = "0123456789*#abc";
    size_t n = 0;
    for (int i = 0; i < count && n + 1 < size; i++) {
        int nibble = i % 2 == 0 ? octets[i / 2] & 15 : octets[i / 2] >> 4;
        if (nibble == 15)
            continue;
        out[n++] = symbols[nibble];
    }
    out[n] = 0;
}

// GSM codes to the text form of a received name field (ISO-8859-15, or UTF-8).
void gsm_name(const unsigned char *septets, int count, char *out, size_t size, int utf8)
{
    char buf[64];
    int n = 0;
    for (int i = 0; i < count && n < (int)sizeof(buf) - 1; i++)
        buf[n++] = (char)septets[i];
    buf[n] = 0;
    if (utf8) {
        char utf[DECODE_SENDER_SIZE];
        memcpy(utf, buf, (size_t)n + 1);
        int len = gsm_to_utf8_shifted(utf, (int)sizeof(utf), n, -1, -1);
        copy_text(out, size, utf);
        (void)len;
    } else {
        n = gsm_to_iso(buf, n, buf, (int)sizeof(buf));
        copy_text(out, size, buf);
    }
}

// An address field: length (digits), type of address, the digits.
int read_address(decode_state &s, decode_result &r, char *out, size_t size, char *toa_text, const char *what)
{
    int at = s.pos;
    int digits = s.octet(what);
    int toa = s.octet(what);
    if (toa < 0)
        return 0;
    int octets = (digits + 1) / 2;
    if (digits > 20) {
        s.fail(at, 2, "Invalid %s length %i.", what, digits);
        return 0;
    }
    if (!s.need(octets, what))
        return 0;
    if ((toa & 0x70) == 0x50) {
        unsigned char septets[24];
        int count = unpack_septets(s.octets + s.pos, octets, 0, digits * 4 / 7, septets);
        gsm_name(septets, count, out, size, r.utf8);
    } else {
        read_digits(s.octets + s.pos, digits, out, size);
    }
    if (toa_text)
        explain_toa(toa_text, nullptr, toa);
    s.pos += octets;
    return 1;
}

void read_timestamp(decode_state &s, char *date, char *time, const char *what)
{
    if (!s.need(7, what))
        return;
    char digits[15];
    static const char symbols[] = "0123456789ABCDEF";
    for (int i = 0; i < 6; i++) {
        int octet = s.octets[s.pos + i];
        digits[i * 2] = symbols[octet & 15];
        digits[i * 2 + 1] = symbols[octet >> 4];
    }
    snprintf(date, DECODE_DATE_SIZE, "%c%c-%c%c-%c%c", digits[0], digits[1], digits[2], digits[3], digits[4],
             digits[5]);
    snprintf(time, DECODE_DATE_SIZE, "%c%c:%c%c:%c%c", digits[6], digits[7], digits[8], digits[9], digits[10],
             digits[11]);
    s.pos += 7;
}

void set_text(decode_result &r, const char *data, int length)
{
    int n = length < r.text_size - 1 ? length : r.text_size - 1;
    if (n < 0)
        n = 0;
    memcpy(r.text, data, (size_t)n);
    r.text[n] = 0;
    r.length = n;
}

void explain_header(decode_result &r)
{
    if (explain_udh(r.d.udh, r.d.udh_type) < 0) {
        size_t n = strlen(r.d.udh_type);
        snprintf(r.d.udh_type + n, sizeof(r.d.udh_type) - n, "%sERROR", n ? ", " : "");
    }
}

// Alphabet of a data coding scheme (-1 7-bit, 1 8-bit, 2 UCS-2) and the class 0 flag.
int dcs_alphabet(int dcs, int *flash, int *compressed, int *reserved)
{
    *flash = 0;
    *compressed = 0;
    *reserved = 0;
    int group = dcs >> 4;
    if (group <= 7) {   // general data coding and automatic deletion groups
        *compressed = (dcs & 0x20) != 0;
        if ((dcs & 0x10) && (dcs & 3) == 0)
            *flash = 1;
        int bits = (dcs >> 2) & 3;
        if (bits == 3)
            *reserved = 1;
        return bits == 1 ? 1 : bits == 2 ? 2 : -1;
    }
    if (group == 0x0C || group == 0x0D)
        return -1;   // message waiting, 7-bit
    if (group == 0x0E)
        return 2;
    if (group == 0x0F) {
        if ((dcs & 3) == 0)
            *flash = 1;
        return dcs & 4 ? 1 : -1;
    }
    *reserved = 1;
    return -1;
}

void decode_deliver(decode_state &s, decode_result &r, int first, int strict, int combine_binary)
{
    r.d.report_request = (first & 0x20) != 0;
    if (!read_address(s, r, r.d.sender, sizeof(r.d.sender), r.d.toa, "sender address"))
        return;
    int pid = s.octet("protocol identifier");
    int dcs_at = s.pos;
    int dcs = s.octet("data coding scheme");
    read_timestamp(s, r.d.date, r.d.time, "service centre time stamp");
    int udl_at = s.pos;
    int udl = s.octet("user data length");
    if (udl < 0)
        return;
    if ((pid & 0xF8) == 0x40)
        r.d.replace = pid & 7;
    int compressed, reserved;
    r.d.alphabet = dcs_alphabet(dcs, &r.d.flash, &compressed, &reserved);
    if (compressed) {
        s.fail(dcs_at, 2, "Compressed text is not supported (data coding scheme %02X).", dcs);
        return;
    }
    if (reserved)
        add_warning(r, "Reserved data coding scheme %02X, decoded as 7-bit text.", dcs);
    int seven_bit = r.d.alphabet == -1;
    int ud_octets = seven_bit ? (udl * 7 + 7) / 8 : udl;
    if ((seven_bit && udl > 160) || (!seven_bit && udl > 140)) {
        s.fail(udl_at, 2, "Invalid user data length %i.", udl);
        return;
    }
    int left = s.count - s.pos;
    if (left < ud_octets) {
        s.fail(s.pos, 0, "PDU is too short, the user data has %i of %i octets.", left, ud_octets);
        return;
    }
    if (left > ud_octets) {
        if (strict) {
            s.fail(s.pos + ud_octets, 0, "PDU is longer than its user data length.");
            return;
        }
        add_warning(r, "%i octets after the user data were not used.", left - ud_octets);
    }
    const unsigned char *ud = s.octets + s.pos;
    int header_octets = 0;
    int udhi = (first & 0x40) != 0;
    r.d.with_udh = udhi;
    if (udhi && ud_octets > 0) {
        header_octets = ud[0] + 1;
        if (header_octets > ud_octets) {
            s.fail(s.pos, 2, "User data header length %i exceeds the user data.", ud[0]);
            return;
        }
    } else if (udhi) {
        s.fail(s.pos, 0, "User data header is missing.");
        return;
    }
    int keep_header_in_data = r.d.alphabet == 1 && !combine_binary;
    if (header_octets && !keep_header_in_data) {
        udh_octets_text(ud, header_octets, r.d.udh, sizeof(r.d.udh));
        explain_header(r);
    }
    if (seven_bit) {
        int header_septets = (header_octets * 8 + 6) / 7;
        int septets = udl - header_septets;
        if (septets < 0) {
            s.fail(udl_at, 2, "User data length %i is shorter than its header.", udl);
            return;
        }
        unsigned char codes[160];
        int fill = header_septets * 7 - header_octets * 8;
        int got = unpack_septets(ud + header_octets, ud_octets - header_octets, fill, septets, codes);
        set_text(r, (const char *)codes, got);
    } else {
        int from = keep_header_in_data ? 0 : header_octets;
        int n = ud_octets - from;
        if (r.d.alphabet == 2 && n % 2) {
            add_warning(r, "UCS2 text has an odd number of octets; the last one was dropped.");
            n--;
        }
        set_text(r, (const char *)ud + from, n);
    }
    s.pos += ud_octets;
}

void decode_status_report(decode_state &s, decode_result &r)
{
    r.d.is_report = 1;
    r.d.alphabet = 0;
    int reference = s.octet("message reference");
    if (!read_address(s, r, r.d.sender, sizeof(r.d.sender), r.d.toa, "recipient address"))
        return;
    read_timestamp(s, r.d.date, r.d.time, "service centre time stamp");
    char discharge_date[DECODE_DATE_SIZE] = "", discharge_time[DECODE_DATE_SIZE] = "";
    read_timestamp(s, discharge_date, discharge_time, "discharge time");
    int status = s.octet("status");
    if (status < 0 || reference < 0)
        return;
    char report[512];
    int n = snprintf(report, sizeof(report),
                     "SMS STATUS REPORT\nMessage_id: %i\nDischarge_timestamp: %s %s\nStatus: %i,%s",
                     reference, discharge_date, discharge_time, status, status_report_text(status));
    set_text(r, report, n);
}

int decode_mode(const unsigned char *octets, int count, int with_smsc, int strict, int combine_binary,
                decode_result &r, char *error, size_t error_size)
{
    decode_state s;
    s.octets = octets;
    s.count = count;
    if (with_smsc) {
        int length = s.octet("service centre address");
        if (length > 11)
            s.fail(0, 2, "Invalid service centre address length %i.", length);
        else if (length > 0) {
            int toa = s.octet("service centre address");
            if (s.need(length - 1, "service centre address") && toa >= 0) {
                if ((toa & 0x70) == 0x50) {
                    unsigned char septets[24];
                    int c = unpack_septets(s.octets + s.pos, length - 1, 0, (length - 1) * 8 / 7, septets);
                    gsm_name(septets, c, r.d.smsc, sizeof(r.d.smsc), r.utf8);
                } else {
                    read_digits(s.octets + s.pos, (length - 1) * 2, r.d.smsc, sizeof(r.d.smsc));
                }
                s.pos += length - 1;
            }
        }
    }
    int first_at = s.pos;
    int first = s.octet("first octet");
    if (first >= 0) {
        int mti = first & 3;
        if (mti == 0)
            decode_deliver(s, r, first, strict, combine_binary);
        else if (mti == 2)
            decode_status_report(s, r);
        else
            s.fail(first_at, 2, "Unsupported message type %i (first octet %02X).", mti, first);
    }
    if (s.failed) {
        copy_text(error, error_size, s.error);
        return 0;
    }
    return 1;
}

}   // namespace

int select_number_type(int *preset, const char *number, int explicit_type, const number_type_options &options)
{
    int type = preset ? *preset : 0x91;
    if (type == 0x91) {
        int national = options.national_toa_unknown == 1 ? 0x81 : 0xA1;
        const char *international = options.international_prefixes ? options.international_prefixes : "";
        const char *national_list = options.national_prefixes ? options.national_prefixes : "";
        if (international[0]) {
            if (!prefix_list_match(international, number))
                type = national;
        } else if (national_list[0] && prefix_list_match(national_list, number)) {
            type = national;
        }
    }
    if (explicit_type == 1)
        type = 0x91;
    else if (explicit_type == 2)
        type = 0xA1;
    else if (explicit_type == 0)
        type = 0x81;
    if (preset)
        *preset = type;
    return type;
}

int pack_septets(const unsigned char *septets, int count, int fill_bits, unsigned char *out)
{
    uint32_t acc = 0;
    int bits = fill_bits, n = 0;
    for (int i = 0; i < count; i++) {
        acc |= (uint32_t)(septets[i] & 0x7F) << bits;
        bits += 7;
        while (bits >= 8) {
            out[n++] = (unsigned char)(acc & 0xFF);
            acc >>= 8;
            bits -= 8;
        }
    }
    if (bits > 0 && (count > 0 || fill_bits > 0))
        out[n++] = (unsigned char)(acc & 0xFF);
    return n;
}

int unpack_septets(const unsigned char *octets, int octet_count, int fill_bits, int count,
                   unsigned char *septets)
{
    uint32_t acc = 0;
    int bits = 0, n = 0, i = 0, skip = fill_bits;
    while (n < count) {
        if (bits < 7 + skip) {
            if (i >= octet_count)
                break;
            acc |= (uint32_t)octets[i++] << bits;
            bits += 8;
            continue;
        }
        if (skip) {
            acc >>= skip;
            bits -= skip;
            skip = 0;
            continue;
        }
        septets[n++] = (unsigned char)(acc & 0x7F);
        acc >>= 7;
        bits -= 7;
    }
    return n;
}

namespace {

// The service-centre field of mode "new"; a reason when it cannot be written.
const char *write_service_centre(hex_writer &w, const submit_options &o)
{
    const char *number = o.smsc && o.smsc[0] ? o.smsc : o.modem_smsc ? o.modem_smsc : "";
    unsigned char digits[20];
    int count = o.smsc_pdu && number[0] ? number_digits(number, digits, 20) : 0;
    if (count < 0)
        return "the service centre number is too long";
    if (count > 0) {
        w.octet(1 + (count + 1) / 2);
        w.octet(0x91);
        write_semi_octets(w, digits, count);
    } else {
        w.octet(0);
    }
    return nullptr;
}

const char *write_destination(hex_writer &w, const char *to, const submit_options &o)
{
    const char *number = to ? to : "";
    int toa = 0x91;
    if (number[0] == 's') {
        number++;
        toa = 0x81;
    }
    select_number_type(&toa, number, o.to_type, o.numbers);
    unsigned char digits[20];
    int count = number_digits(number, digits, 20);
    if (count < 0)
        return "the destination number is too long";
    w.octet(count);
    w.octet(toa);
    write_semi_octets(w, digits, count);
    return nullptr;
}

int protocol_identifier(const submit_options &o)
{
    if (o.system_message == 2)
        return 0x7F;
    if (o.ping || o.system_message == 1)
        return 0x40;
    if (o.replace >= 1 && o.replace <= 7)
        return 0x40 + o.replace;
    return 0;
}

// The user data: the header's octets, then the text as septets (alphabet 0) or octets.
const char *write_user_data(hex_writer &w, const unsigned char *header, int header_octets, int alphabet,
                            const char *text, int length)
{
    unsigned char ud[160];
    int ud_octets, udl;
    if (alphabet == 0) {
        int header_septets = (header_octets * 8 + 6) / 7;
        udl = header_septets + length;
        if (udl > 160)
            return "the text does not fit into one part";
        memcpy(ud, header, (size_t)header_octets);
        ud_octets = header_octets + pack_septets((const unsigned char *)text, length,
                                                 header_septets * 7 - header_octets * 8, ud + header_octets);
    } else {
        udl = header_octets + length;
        if (udl > 140)
            return "the data does not fit into one part";
        memcpy(ud, header, (size_t)header_octets);
        if (length)
            memcpy(ud + header_octets, text, (size_t)length);
        ud_octets = udl;
    }
    w.octet(udl);
    for (int i = 0; i < ud_octets; i++)
        w.octet(ud[i]);
    return nullptr;
}

}   // namespace

int build_submit_pdu(const char *to, const char *text, int length, const submit_options &o, char *pdu)
{
    pdu[0] = 0;
    int alphabet = o.alphabet == 1 || o.alphabet == 2 ? o.alphabet : 0;
    if (length < 0)
        length = 0;
    hex_writer w{pdu, PDU_TEXT_SIZE};

    const char *reason = is_old_mode(o.mode) ? nullptr : write_service_centre(w, o);
    if (reason)
        return fail_build(pdu, reason);

    unsigned char header[UDH_MAX_OCTETS + 1];
    int header_octets = 0;
    if (o.udh_data && o.udh_data[0]) {
        header_octets = udh_text_octets(o.udh_data, header, UDH_MAX_OCTETS + 1);
        if (header_octets <= 0 || header[0] != header_octets - 1)
            return fail_build(pdu, "the user data header is not valid");
    }
    int udhi = header_octets > 0 || (o.with_udh > 0 && alphabet != 0);

    int validity = o.validity;
    if (validity < 0 || validity > 255)
        validity = o.default_validity;
    if (validity < 0 || validity > 255)
        validity = 255;
    int first = 0x01 | 0x10;   // SMS-SUBMIT with a relative validity period
    if (o.reject_duplicates)
        first |= 0x04;
    if (o.report > 0)
        first |= 0x20;
    if (udhi)
        first |= 0x40;
    if (o.reply_path > 0)
        first |= 0x80;
    w.octet(first);
    w.octet(o.message_reference >= 0 && o.message_reference <= 255 ? o.message_reference : 0);

    reason = write_destination(w, to, o);
    if (reason)
        return fail_build(pdu, reason);
    w.octet(protocol_identifier(o));
    w.octet(o.dcs >= 0 && o.dcs <= 255 ? o.dcs
                                       : data_coding(alphabet, o.flash, o.message_class, o.system_message));
    w.octet(validity);

    reason = write_user_data(w, header, header_octets, alphabet, text, length);
    if (reason)
        return fail_build(pdu, reason);
    if (w.overflow)
        return fail_build(pdu, "the PDU is too long");
    return (int)w.n;
}

int clean_pdu_text(char *out, int size, const char *text)
{
    if (size <= 0)
        return 0;
    out[0] = 0;
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    if (strncasecmp(p, "PDU:", 4) == 0)
        p += 4;
    int n = 0;
    for (; *p; p++) {
        if (!isxdigit((unsigned char)*p))
            continue;
        if (n >= size - 1) {
            out[n] = 0;
            return 0;
        }
        out[n++] = (char)toupper((unsigned char)*p);
    }
    out[n] = 0;
    return 1;
}

int submit_pdu_number(char *out, int size, const char *pdu, const char *mode)
{
    if (size <= 0)
        return 0;
    out[0] = 0;
    int length = (int)strlen(pdu), pos = 0;
    auto octet = [&](void) -> int {
        if (pos + 2 > length)
            return -1;
        int v = hex_octet(pdu + pos);
        pos += 2;
        return v;
    };
    if (!is_old_mode(mode)) {
        int sca = octet();
        if (sca < 0 || sca > 11 || pos + sca * 2 > length)
            return 0;
        pos += sca * 2;
    }
    int first = octet();
    if (first < 0 || (first & 3) != 1)
        return 0;
    if (octet() < 0)
        return 0;   // message reference
    int digits = octet();
    int toa = octet();
    if (digits < 0 || toa < 0 || digits > 20 || pos + (digits + 1) / 2 * 2 > length)
        return 0;
    unsigned char octets[10];
    for (int i = 0; i < (digits + 1) / 2; i++) {
        int v = octet();
        if (v < 0)
            return 0;
        octets[i] = (unsigned char)v;
    }
    read_digits(octets, digits, out, (size_t)size);
    return 1;
}

int explain_toa(char *out, const char *text, int value)
{
    static const char *const types[8] = {"unknown",   "international", "national",    "network specific",
                                         "subsciber", "alphanumeric",  "abbreviated", "reserved"};
    char octet[3];
    if (text && text[0]) {
        value = hex_pair_value(text);
        octet[0] = text[0];
        octet[1] = text[1] ? text[1] : 0;
        octet[2] = 0;
    } else {
        snprintf(octet, sizeof(octet), "%02X", value & 0xFF);
    }
    const char *plan;
    switch (value & 15) {
    case 0: plan = "unknown"; break;
    case 1: plan = "ISDN/telephone"; break;
    case 3: plan = "data"; break;
    case 4: plan = "telex"; break;
    case 8: plan = "national"; break;
    case 9: plan = "private"; break;
    case 10: plan = "ERMES"; break;
    default: plan = "reserved"; break;
    }
    snprintf(out, DECODE_TOA_SIZE, "%s %s, %s", octet, types[(value >> 4) & 7], plan);
    return value;
}

int decode_received_pdu(const char *pdu, const pdu_decode_options &options, decoded_pdu &out, char *text,
                        int text_size)
{
    unsigned char octets[PDU_TEXT_SIZE];
    if (text_size < 1)
        text_size = 1;
    decode_result r{out, options.incoming_utf8, text, text_size, 0};
    text[0] = 0;

    char error[256] = "";
    size_t length = pdu ? strlen(pdu) : 0;
    while (length > 0 && (pdu[length - 1] == '\r' || pdu[length - 1] == '\n' || pdu[length - 1] == ' '))
        length--;
    int ok = 0;
    size_t bad = 0;
    while (bad < length && isxdigit((unsigned char)pdu[bad]))
        bad++;
    if (length == 0) {
        snprintf(error, sizeof(error), "Position 1: PDU is empty.");
    } else if (bad < length) {
        size_t run = bad;
        while (run < length && !isxdigit((unsigned char)pdu[run]))
            run++;
        snprintf(error, sizeof(error), "Position %i,%i: Invalid character(s) in PDU.", (int)bad + 1,
                 (int)(run - bad));
    } else if (length % 2) {
        snprintf(error, sizeof(error), "Position %i: PDU has an odd number of characters.", (int)length);
    } else if (length / 2 > sizeof(octets)) {
        snprintf(error, sizeof(error), "Position %i: PDU is too long.", (int)sizeof(octets) * 2 + 1);
    } else {
        int count = (int)length / 2;
        for (int i = 0; i < count; i++)
            octets[i] = (unsigned char)hex_octet(pdu + i * 2);
        int given = !is_old_mode(options.mode);
        // Exact length in the given mode, then in the other; at last the given mode
        // with extra octets accepted (and warned about).
        const int tries[3][2] = {{given, 1}, {!given, 1}, {given, 0}};
        for (int t = 0; t < 3 && !ok; t++) {
            start_result(r);
            char this_error[256];
            if (decode_mode(octets, count, tries[t][0], tries[t][1], options.combine_binary, r, this_error,
                            sizeof(this_error)))
                ok = 1;
            else if (t == 0)
                copy_text(error, sizeof(error), this_error);
        }
    }

    if (!ok) {
        // Nothing of a failed try stays but the text it left.
        start_result(r);
        set_text(r, error, (int)strlen(error));
    }
    out.decoding_error = !ok;
    return r.length;
}

int encode_gsm7_hex(const char *text, char *out, int size, int utf8)
{
    if (size <= 0)
        return 0;
    out[0] = 0;
    unsigned char codes[1024];
    int count =
        text_to_gsm(text, (int)strlen(text), (char *)codes, (int)sizeof(codes) - 1, utf8, nullptr, nullptr);
    // Seven spare bits would read as "@": fill them with CR instead.
    if (count % 8 == 7)
        codes[count++] = '\r';
    unsigned char packed[1024];
    int octets = pack_septets(codes, count, 0, packed);
    if (octets * 2 + 1 > size)
        return 0;
    for (int i = 0; i < octets; i++) {
        out[i * 2] = hex_digits[packed[i] >> 4];
        out[i * 2 + 1] = hex_digits[packed[i] & 15];
    }
    out[octets * 2] = 0;
    return octets * 2;
}

int decode_gsm7_hex(const char *hex, char *out, int size, int utf8)
{
    if (size <= 0)
        return 0;
    size_t length = strlen(hex);
    if (length % 2 || length / 2 > 1024) {
        copy_text(out, (size_t)size, "ERROR");
        return (int)strlen(out);
    }
    unsigned char octets[1024];
    int count = (int)length / 2;
    for (int i = 0; i < count; i++) {
        int v = hex_octet(hex + i * 2);
        if (v < 0) {
            copy_text(out, (size_t)size, "ERROR");
            return (int)strlen(out);
        }
        octets[i] = (unsigned char)v;
    }
    unsigned char septets[1171];
    int n = unpack_septets(octets, count, 0, count * 8 / 7, septets);
    if (count * 8 % 7 == 0 && n > 0 && septets[n - 1] == '\r')
        n--;
    char text[2400];
    memcpy(text, septets, (size_t)n);
    text[n] = 0;
    if (utf8)
        n = gsm_to_utf8_shifted(text, (int)sizeof(text), n, -1, -1);
    else
        n = gsm_to_iso(text, n, text, (int)sizeof(text));
    copy_text(out, (size_t)size, text);
    return (int)strlen(out);
}

const char *status_report_text(int status)
{
    switch (status) {
    case 0x00: return "Ok,short message received by the SME";
    case 0x01:
        return "Ok,short message forwarded by the SC to the SME but the SC is unable to confirm delivery";
    case 0x02: return "Ok,short message replaced by the SC";
    case 0x20: return "Still trying,congestion";
    case 0x21: return "Still trying,SME busy";
    case 0x22: return "Still trying,no response from SME";
    case 0x23: return "Still trying,service rejected";
    case 0x24: return "Still trying,quality of service not available";
    case 0x25: return "Still trying,error in SME";
    case 0x40: return "Error,remote procedure error";
    case 0x41: return "Error,incompatible destination";
    case 0x42: return "Error,connection rejected by SME";
    case 0x43: return "Error,not obtainable";
    case 0x44: return "Error,quality of service not available";
    case 0x45: return "Error,no interworking available";
    case 0x46: return "Error,SM validity period expired";
    case 0x47: return "Error,SM deleted by originating SME";
    case 0x48: return "Error,SM deleted by SC administration";
    case 0x49: return "Error,SM does not exist";
    case 0x60: return "Error,congestion";
    case 0x61: return "Error,SME busy";
    case 0x62: return "Error,no response from SME";
    case 0x63: return "Error,service rejected";
    case 0x64: return "Error,quality of service not available";
    case 0x65: return "Error,error in SME";
    default: break;
    }
    if (status < 0x20)
        return status < 0x10 ? "Ok,reserved" : "Ok,SC specific";
    if (status < 0x40)
        return status < 0x30 ? "Still trying,reserved" : "Still trying,SC specific";
    if (status < 0x60)
        return status < 0x50 ? "Error,reserved" : "Error,SC specific";
    if (status < 0x80)
        return status < 0x70 ? "Error,reserved" : "Error,SC specific";
    return "Unknown,reserved";
}
