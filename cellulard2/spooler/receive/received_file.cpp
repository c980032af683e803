/*
 * Turns a received PDU into a message file in the incoming or report directory.
 * write_incoming_file drives it: the PDU is decoded into one static record, its text converted to
 * the configured encoding, headers and body assembled, and the result written under a unique name
 * that may then get a preview of the text. With combining on, a part of a concatenated message
 * goes to the concatenation storage instead, and the part that completes the set causes the file,
 * after all parts have been decoded again in order. Because the record and other buffers are
 * static, messages must be processed one at a time.
 */
#include "spooler/receive/received_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "coding/charset.h"
#include "coding/pdu.h"
#include "coding/udh.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "modem/modem.h"
#include "spooler/msgfiles/coding_options.h"
#include "spooler/msgfiles/language.h"
#include "spooler/msgfiles/preview.h"
#include "spooler/receive/concat_storage.h"
#include "spooler/receive/concatenation_purge.h"

namespace {

// Everything the decoder fills for one PDU. Static: 48 KiB is too much for
// the handler's stack and the writer is never re-entered.
struct decoded_message : decoded_pdu {
    // 1: GSM codes straight to UTF-8 for incoming_utf8 alone (no shift table).
    int gsm_utf8;
    char name[64];
    char text[DECODE_TEXT_SIZE];
    int length;
    int language;
    int language_ext;
};

// Keeps its values from one message to the next. write_incoming_file therefore resets the members
// that the decoder does not fill (name, gsm_utf8 and the languages) before each use.
decoded_message message;

int setting_or_global(int device_value, int global_value)
{
    return device_value == -1 ? global_value : device_value;
}

void add_warning(decoded_message &m, const char *text)
{
    size_t used = strlen(m.warnings);
    snprintf(m.warnings + used, sizeof m.warnings - used, "Warning: %s\n", text);
}

// A conversion that filled its whole room may have dropped the text's end.
void check_room(decoded_message &m, int length, int room)
{
    // The margin covers a last character of up to four bytes that no longer fitted: with a room of
    // 100, a length of 96 already draws the warning, even if the text happened to end just there.
    if (length >= room - 4)
        add_warning(m, "The text was cut to fit into the text buffer.");
}

// After a concatenation element left the UDH: an empty UDH goes, else its
// explanation is made again.
void explain_remaining_udh(decoded_message &m)
{
    if (!m.udh[0]) {
        m.with_udh = 0;
        m.udh_type[0] = 0;
    } else if (explain_udh(m.udh, m.udh_type) < 0) {
        // ERROR goes behind any explanation already there. The 7 is the length of the longest
        // addition, ", ERROR", and the comparison leaves one more byte for the terminating zero.
        size_t used = strlen(m.udh_type);
        if (used + 7 < sizeof m.udh_type)
            snprintf(m.udh_type + used, sizeof m.udh_type - used, "%sERROR", used ? ", " : "");
    }
}

// Single-PDU conversion of the text (the decoder leaves GSM codes or UCS-2).
void convert_text(decoded_message &m, const device_settings_record &dev, int unicode_conversion)
{
    int room = (int)sizeof m.text;
    // The alphabet numbers are those of alphabet_name: -1 GSM, 0 ISO, 2 UCS-2, 3 UTF-8. After
    // gsm_to_iso the value stays -1, so later code has to read -1 together with cs_convert to know
    // whether the text is still GSM codes.
    if (m.alphabet == -1 && dev.cs_convert) {
        int found = m.with_udh ? shift_languages_from_udh(m.udh, &m.language, &m.language_ext) : 0;
        if (found > 0 || global_settings.incoming_utf8) {
            // Straight to UTF-8: the way through ISO-8859-15 loses the Greek letters.
            m.length = gsm_to_utf8_shifted(m.text, room, m.length, found > 0 ? m.language : -1,
                                           found > 0 ? m.language_ext : -1);
            m.alphabet = 3;
            // Set just for text without a shift table. write_incoming_file uses it to build the
            // file name preview from such text as if it had gone through ISO-8859-15.
            m.gsm_utf8 = found <= 0;
            check_room(m, m.length, room);
        } else {
            m.length = gsm_to_iso(m.text, m.length, m.text, room);
        }
    } else if (m.alphabet == 2 && unicode_conversion) {
        // A UCS-2 message that calls itself part 1 of 1 is complete, so that element is dropped
        // from the header. The extraction works on a copy because it changes the string it is
        // given, and m.udh is replaced only when the numbers are 1 and 1.
        if (m.with_udh) {
            char copy[UDH_TEXT_SIZE];
            copy_text(copy, sizeof copy, m.udh);
            int reference = 0, parts = 0, part = 0;
            if (extract_concatenation(copy, &reference, &parts, &part) > 0 && parts == 1 && part == 1) {
                copy_text(m.udh, sizeof m.udh, copy);
                explain_remaining_udh(m);
            }
        }
        if (global_settings.incoming_utf8) {
            // The length before conversion decides whether the buffer could have overflowed at
            // all: 140 bytes are 70 characters and at most 210 bytes of UTF-8, and no check is
            // made unless that worst case reaches the room.
            int bytes = m.length;
            m.length = ucs2_to_utf8(m.text, m.length, room);
            m.alphabet = 3;
            // Each UCS-2 character gives at most 3 bytes (a pair 4 of 4).
            if (bytes / 2 * 3 >= room - 1)
                check_room(m, m.length, room);
        } else {
            m.length = ucs2_to_iso(m.text, m.length);
            m.alphabet = 0;
        }
    }
}

// Decodes one part of a set behind the text so far (udh and udh_type get
// its header); returns the part's text length.
int decode_part(decoded_message &m, const device_settings_record &dev, const std::string &pdu,
                int combine_binary, char *udh, char *udh_type)
{
    static decoded_pdu part;
    int room = (int)sizeof m.text - m.length;
    int n = decode_received_pdu(pdu.c_str(), decode_options_for(dev, combine_binary), part, m.text + m.length,
                                room);
    // The part's header goes where the caller says; m keeps its own unless that is the place.
    copy_text(udh, UDH_TEXT_SIZE, part.udh);
    copy_text(udh_type, UDH_EXPLAIN_SIZE, part.udh_type);
    // The order matters when udh is m.udh itself: the part's header has just been copied there, so
    // this line picks it up and the assignment below keeps it. With another destination it is m's
    // old header that survives. The assignment covers the decoded_pdu base, so text, length, name
    // and languages are untouched.
    copy_text(part.udh, sizeof part.udh, m.udh);
    copy_text(part.udh_type, sizeof part.udh_type, m.udh_type);
    static_cast<decoded_pdu &>(m) = part;
    one_line_text(m.sender);
    return n < 0 ? 0 : n > room - 1 ? room - 1 : n;
}

// The texts of a whole set in part order as one message: the UDH and the
// languages of part 1, every other value as the last part leaves it.
void combine_parts(decoded_message &m, const device_settings_record &dev,
                   const std::vector<std::string> &pdus, int unicode_conversion, int combine_binary)
{
    static char udh[UDH_TEXT_SIZE], udh_type[UDH_EXPLAIN_SIZE];
    // One part in UTF-8 (a shift element, or incoming_utf8) turns every part
    // into UTF-8: a file holds one encoding. plain: only unshifted GSM parts.
    int utf8 = 0, plain = 1;
    // This first pass just finds out which encoding the set needs. Each part is decoded at offset
    // 0 over the one before and the texts are thrown away, since a shift element in the last part
    // changes how the first has to be converted.
    for (const std::string &pdu : pdus) {
        m.length = 0;
        decode_part(m, dev, pdu, combine_binary, udh, udh_type);
        int gsm = m.alphabet == -1 && dev.cs_convert;
        int shifted = gsm && shift_languages_from_udh(udh, nullptr, nullptr) > 0;
        plain = plain && gsm && !shifted;
        utf8 = utf8 || shifted ||
               (global_settings.incoming_utf8 && (gsm || (m.alphabet == 2 && unicode_conversion)));
    }
    m.gsm_utf8 = utf8 && plain;
    m.length = 0;
    int cut = 0;
    for (size_t i = 0; i < pdus.size(); i++) {
        int start = m.length;
        int n = decode_part(m, dev, pdus[i], combine_binary, i == 0 ? m.udh : udh,
                            i == 0 ? m.udh_type : udh_type);
        if (i == 0)
            copy_text(udh, sizeof udh, m.udh);
        char *text = m.text + start;
        int room = (int)sizeof m.text - start;
        // Once one part forces UTF-8, GSM parts are converted even with cs_convert off, and UCS-2
        // parts even without unicode_conversion; otherwise the file would mix encodings.
        if (m.alphabet == -1 && (dev.cs_convert || utf8)) {
            int language = -1, language_ext = -1;
            shift_languages_from_udh(udh, &language, &language_ext);
            if (utf8) {
                n = gsm_to_utf8_shifted(text, room, n, language, language_ext);
                if (i == 0) {
                    m.language = language;
                    m.language_ext = language_ext;
                }
            } else {
                n = gsm_to_iso(text, n, text, room);
            }
        } else if (m.alphabet == 2 && (unicode_conversion || utf8)) {
            n = utf8 ? ucs2_to_utf8(text, n, room) : ucs2_to_iso(text, n);
            m.alphabet = 0;
        }
        m.length = start + n;
        // Kept in a flag because the next decode_part replaces m.warnings along with the other
        // decoded values, so the warning can be added only after the last part.
        cut = cut || m.length >= (int)sizeof m.text - 4;
    }
    m.text[m.length] = 0;
    if (utf8)
        m.alphabet = 3;
    if (cut)
        add_warning(m, "The text was cut to fit into the text buffer.");
    // The file now stands for the whole set, so part 1's concatenation element must not reach the
    // headers. Other elements, such as a shift table, stay and are explained anew.
    if (remove_concatenation(m.udh) > 0)
        explain_remaining_udh(m);
    m.with_udh = m.udh[0] != 0;
}

const char *alphabet_name(int alphabet, int cs_convert)
{
    if (global_settings.incoming_utf8 && (alphabet == 0 || alphabet == -1))
        return "UTF-8";
    switch (alphabet) {
    case -1: return cs_convert ? "ISO" : "GSM";
    case 0: return "ISO";
    case 1: return "binary";
    case 2: return "UCS2";
    case 3: return "UTF-8";
    case 4: return "unknown";
    default: return "";
    }
}

void add_header(std::string &out, header_key key, const char *value)
{
    out += incoming_name(key);
    out += ' ';
    append_header_value(out, value);
}

// A header that the language file may leave out.
void add_optional(std::string &out, header_key key, const char *value)
{
    if (!header_left_out(key))
        add_header(out, key, value);
}

// "Pos: ....-....*^~here(p)" under the PDU line, at the decoder's position.
void add_marker(std::string &out, const char *text)
{
    // For "Position 12,3: ..." the position is 12 and the count 3: eleven ruler characters,
    // "....-....*.", then "^^^~here(12)". The number after the comma counts only if a colon
    // follows it, and a value outside 1 to PDU_TEXT_SIZE leaves the count at 1.
    const char *at = strstr(text, "Position ");
    if (!at)
        return;
    char *end = nullptr;
    long position = strtol(at + 9, &end, 10);
    if (position <= 0 || position > PDU_TEXT_SIZE)
        return;
    long count = 1;
    if (*end == ',') {
        const char *colon = strchr(end, ':');
        if (colon && colon > end + 1) {
            long n = strtol(end + 1, nullptr, 10);
            if (n > 0 && n <= PDU_TEXT_SIZE)
                count = n;
        }
    }
    out += "Pos: ";
    for (long i = 1; i < position; i++)
        out += i % 10 == 0 ? '*' : i % 5 == 0 ? '-' : '.';
    out.append((size_t)count, '^');
    out += "~here(" + std::to_string(position) + ")\n";
}

void append_utf8_of_iso(std::string &out, const char *text, int length)
{
    char buf[4];
    for (int i = 0; i < length; i++)
        out.append(buf, (size_t)utf8_put(iso_to_unicode((unsigned char)text[i]), buf));
}

// pdus: the message's PDU, or a combined message's PDUs in part order.
std::string file_content(decoded_message &m, const device_settings_record &dev,
                         const std::vector<std::string> &pdus, int incomplete)
{
    // Headers follow the alphabet as converted for this PDU; the body may
    // still turn into UTF-8 below.
    int a = m.alphabet;
    // The body first: the Length: header counts the bytes as written.
    std::string body;
    // In a decoded message with cs_convert on, GSM text is already ISO here; with it off the raw
    // codes are still present and need gsm_to_iso first. Either way the bytes are then turned into
    // UTF-8 one by one.
    if (global_settings.incoming_utf8 && (m.alphabet == 0 || m.alphabet == -1)) {
        if (m.alphabet == -1 && !dev.cs_convert)
            m.length = gsm_to_iso(m.text, m.length, m.text, (int)sizeof m.text);
        m.alphabet = 0;
        append_utf8_of_iso(body, m.text, m.length);
    } else {
        body.assign(m.text, (size_t)m.length);
    }

    std::string out;
    out.reserve(body.size() + 1024);
    if (m.decoding_error)
        out += "Error: Cannot decode PDU, see text part for details.\n";
    out += m.warnings;

    char value[256];
    add_header(out, HDR_FROM, m.sender);
    if (m.toa[0])
        add_optional(out, HDR_FROM_TOA, m.toa);
    if (m.name[0])
        add_optional(out, HDR_NAME, m.name);
    if (m.smsc[0])
        add_optional(out, HDR_FROM_SMSC, m.smsc);
    if (m.date[0] && m.time[0]) {
        make_datetime_string(value, sizeof value, m.date, m.time, nullptr);
        add_optional(out, HDR_SENT, value);
    }
    make_datetime_string(value, sizeof value, nullptr, nullptr, nullptr);
    add_header(out, HDR_RECEIVED, value);
    append_modem_identity(out, dev, 1);
    add_optional(out, HDR_REPORT, m.report_request ? yes_word : no_word);
    if (m.replace >= 0) {
        snprintf(value, sizeof value, "%i", m.replace);
        add_optional(out, HDR_REPLACE, value);
    }
    if (m.flash)
        add_optional(out, HDR_FLASH, yes_word);
    if (incomplete > 0)
        add_optional(out, HDR_INCOMPLETE, yes_word);
    add_optional(out, HDR_ALPHABET, alphabet_name(a, dev.cs_convert));
    if (m.udh[0]) {
        out += "UDH-DATA: ";
        out += m.udh;
        out += '\n';
    }
    if (m.udh_type[0])
        add_optional(out, HDR_UDH_TYPE, m.udh_type);
    // Unconverted UCS-2 is counted in characters of two bytes, so a body of 140 bytes gives 70.
    // Other bodies are counted in bytes, so an accented letter in UTF-8 counts as two.
    long length = a == 2 ? (long)body.size() / 2 : (long)body.size();
    snprintf(value, sizeof value, "%ld", length);
    add_optional(out, HDR_LENGTH, value);
    if (a == 0) {
        out += "UDH: ";
        out += m.with_udh ? yes_word : no_word;
        out += '\n';
    }
    int store = global_settings.store_received_pdu;
    // A setting of 3 stores the PDU with each message, 2 with ISO and unconverted UCS-2 ones, and
    // any positive value does so when decoding failed. A combined message gets one line per part,
    // in part order.
    if (store == 3 || (store == 2 && (a == 0 || a == 2)) || (store > 0 && m.decoding_error)) {
        for (const std::string &pdu : pdus) {
            out += incoming_header_name("PDU:", "");
            out += ' ';
            append_header_value(out, pdu.c_str());
        }
    }
    if (store > 0 && m.decoding_error)
        add_marker(out, m.text);
    if (m.language >= 0 || m.language_ext >= 0) {
        for (header_key key : {HDR_LANGUAGE, HDR_LANGUAGE_EXT}) {
            int language = key == HDR_LANGUAGE ? m.language : m.language_ext;
            if (!header_left_out(key)) {
                snprintf(value, sizeof value, "%s %s (%i)\n", incoming_name(key), language_name(language),
                         language);
                out += value;
            }
        }
    }
    out += '\n';
    out += body;
    return out;
}

void log_report(const decoded_message &m)
{
    char id[64] = "", status[160] = "";
    // The report text is searched for its labels: 11 and 7 are the lengths of "Message_id:" and
    // "Status:", and the extra 1 steps over the blank. A label that is not found leaves its piece
    // out of the log line.
    const char *at = strstr(m.text, "Message_id:");
    if (at)
        snprintf(id, sizeof id, ", %s %i", "Message_id:", atoi(at + 11 + 1));
    at = strstr(m.text, "Status:");
    if (at)
        snprintf(status, sizeof status, ", %s %.127s", "Status:", at + 7 + 1);
    // The status text runs to the line end in the report's body.
    char *nl = strchr(status, '\n');
    if (nl)
        *nl = 0;
    write_log(5, 0, "SMS received (report%s%s), From: %s", id, status, m.sender);
}

// The name with its six-character unique suffix; the directory comes first.
std::string name_prefix(const char *directory, const device_settings_record &dev)
{
    char stamp[81];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    if (!strftime(stamp, sizeof stamp, global_settings.date_filename_format, &local))
        stamp[0] = 0;
    // The stamp is one name component, never a path.
    for (char *c = stamp; *c; c++)
        if (*c == '/')
            *c = '-';
    std::string name = directory;
    name += '/';
    // With device LTE1, 1 gives "stamp.LTE1.", 2 gives "LTE1.stamp." and other values give
    // "LTE1."; the suffix follows the last dot.
    if (global_settings.date_filename == 1)
        name += std::string(stamp) + "." + dev.name;
    else if (global_settings.date_filename == 2)
        name += std::string(dev.name) + "." + stamp;
    else
        name += dev.name;
    return name + ".";
}

void unique_suffix(char *out)
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned seed = 0;
    if (!seed)
        seed = (unsigned)(time_usec() ^ ((int64_t)getpid() << 12));
    for (int i = 0; i < 6; i++) {
        seed = seed * 1103515245u + 12345u;
        // The upper bits are used because the low bits of such a generator repeat after a few
        // steps. Nothing here ensures that the name is free; write_spool_file_unique finds that
        // out and tries again.
        out[i] = chars[(seed >> 16) % (sizeof chars - 1)];
    }
    out[6] = 0;
}

}   // namespace

// The sender controls some values (an alphanumeric sender may hold a line
// feed), so no control character passes.
void append_header_value(std::string &out, const char *value)
{
    // Read as unsigned, because bytes from 0x80 up, as in UTF-8, could otherwise count as negative
    // and be blanked. "A", line feed, "B" becomes "A B", so a value cannot start a header line of
    // its own.
    for (const unsigned char *c = (const unsigned char *)value; *c; c++)
        out += *c < 0x20 || *c == 0x7F ? ' ' : (char)*c;
    out += '\n';
}

void append_incoming_header(std::string &out, header_key key, const char *value)
{
    add_header(out, key, value);
}

void append_optional_header(std::string &out, header_key key, const char *value)
{
    add_optional(out, key, value);
}

void append_modem_identity(std::string &out, const device_settings_record &dev, int with_description)
{
    add_optional(out, HDR_SUBJECT, dev.name);
    add_optional(out, HDR_MODEM, dev.name);
    if (dev.number[0])
        add_optional(out, HDR_NUMBER, dev.number);
    if (with_description && dev.description[0])
        add_optional(out, HDR_DESCRIPTION, dev.description);
    if (identity_known(modem_link_state.imsi))
        add_optional(out, HDR_IMSI, modem_link_state.imsi);
    if (identity_known(modem_link_state.imei))
        add_optional(out, HDR_IMEI, modem_link_state.imei);
}

static void (*file_announcer)(const char *path) = nullptr;

void set_received_file_announcer(void (*announce)(const char *path))
{
    file_announcer = announce;
}

int received_file_exists(const std::string &file)
{
    struct stat sb;
    if (sys_lstat(file.c_str(), &sb) == 0)
        return 1;
    // A file whose name goes on after a dash counts as well: for LTE1.abc123 an entry beginning
    // with "LTE1.abc123-" is a match. A directory that cannot be opened gives 0.
    size_t slash = file.rfind('/') + 1;
    std::string stem = file.substr(slash) + "-";
    unique_dir directory(sys_opendir(file.substr(0, slash).c_str()));
    while (dirent *entry = directory ? sys_readdir(directory.get()) : nullptr)
        if (strncmp(entry->d_name, stem.c_str(), stem.size()) == 0)
            return 1;
    return 0;
}

int write_spool_file_unique(const char *directory, const std::string &content, char *filename,
                            int (*mark)(const char *path))
{
    std::string prefix = name_prefix(directory, current_device());
    int result = -1, taken = 1;
    char suffix[7];
    std::string path;
    // The name is taken by link(2) of a synced temporary: exclusive, and the
    // file appears complete or not at all.
    for (int tries = 0; tries < 100 && taken; tries++) {
        unique_suffix(suffix);
        path = prefix + suffix;
        // Called with the final path before the file can appear. A refusal ends the attempts with
        // result still negative, so no file comes into being without its mark.
        if (mark && !mark(path.c_str()))
            break;
        if (file_announcer)
            file_announcer(path.c_str());
        result = create_file_exclusively(path.c_str(), content.data(), content.size());
        taken = result < 0 && errno == EEXIST;
    }
    copy_text(filename, RECEIVED_NAME_SIZE, path.c_str());
    return result == 0;
}

void one_line_text(char *text)
{
    for (char *c = text; *c; c++)
        if ((unsigned char)*c < 0x20 || *c == 0x7F)
            *c = ' ';
}

void received_name_from_header(const char *header_line, char *name, int size)
{
    name[0] = 0;
    if (!header_line || !header_line[0] || size <= 0)
        return;
    const char *colon = strchr(header_line, ':');
    const char *comma = colon ? strchr(colon, ',') : nullptr;
    if (!comma)
        return;
    int room = size < 64 ? size : 64;
    // Quotes are handled here so that a comma inside the name does not end it. The line +CMGR:
    // 1,"Alice",29 gives Alice, while +CMGR: 0,,29 takes the other branch.
    if (comma[1] == '"' && strchr(comma + 2, '"')) {
        const char *end = strchr(comma + 2, '"');
        int n = (int)(end - (comma + 2));
        if (n > room - 1)
            n = room - 1;
        memcpy(name, comma + 2, (size_t)n);
        name[n] = 0;
    } else {
        get_answer_field(header_line, 2, name, room);
    }
    // A modem without a name field has the message length there.
    if (atoi(name) > 0)
        name[0] = 0;
}

// The return value only tells a written status report from everything else. The caller reads the
// rest from the arguments: filename is empty when nothing was written, and part_flag is 1 when
// that is because the part waits in the storage.
int write_incoming_file(const char *header_line, const char *pdu, char *filename, int *part_flag,
                        int incomplete)
{
    filename[0] = 0;
    *part_flag = 0;
    device_settings_record &dev = current_device();
    int unicode_conversion =
        setting_or_global(dev.decode_unicode_text, global_settings.decode_unicode_text) == 1;
    // An incomplete message goes straight to a file; with combining on, its parts would go to the
    // storage instead.
    int combine =
        incomplete == 0 && setting_or_global(dev.internal_combine, global_settings.internal_combine) == 1;
    int combine_binary = combine && dev.internal_combine_binary != 0 &&
                         !(dev.internal_combine_binary == -1 && global_settings.internal_combine_binary == 0);

    decoded_message &m = message;
    m.gsm_utf8 = 0;
    memset(m.name, 0, sizeof m.name);
    m.language = m.language_ext = -2;
    received_name_from_header(header_line, m.name, sizeof m.name);

    m.length = decode_received_pdu(pdu, decode_options_for(dev, combine_binary), m, m.text, (int)sizeof m.text);
    // The sender's own text reaches headers and log lines: one line only.
    one_line_text(m.sender);
    if (m.length < 0)
        m.length = 0;
    if (m.length > (int)sizeof m.text - 1)
        m.length = (int)sizeof m.text - 1;
    // After a decoding error the text holds the decoder's explanation, not GSM codes or UCS-2, and
    // a conversion would spoil it.
    if (!m.decoding_error)
        convert_text(m, dev, unicode_conversion);
    if (m.is_report)
        log_report(m);

    std::vector<std::string> pdus{pdu};
    concat_part part;
    int combined = 0;
    if (combine && !m.decoding_error && !m.is_report && m.udh[0]) {
        int kind = get_concatenation(m.udh, &part.reference, &part.parts, &part.part);
        if ((kind == 1 || kind == 2) && part.parts >= 2) {
            part.kind = kind;
            part.sender = m.sender;
            // When the set is complete, pdus changes from the one PDU to all of them in part
            // order, which combine_parts and file_content then use.
            int state = concat_storage_add(part, pdu, pdus);
            if (state == CONCAT_FAILED)
                return 0;
            write_log(5, 0, "SMS received (part %i/%i), From: %s", part.part, part.parts, m.sender);
            if (state == CONCAT_WAITING) {
                *part_flag = 1;
                purge_concatenation_overflow();
                return 0;
            }
            combine_parts(m, dev, pdus, unicode_conversion, combine_binary);
            combined = 1;
        }
    }
    if (!m.is_report && !combined)
        write_log(5, 0, "SMS received, From: %s", m.sender);

    const char *directory =
        m.is_report && global_settings.report[0] ? global_settings.report : global_settings.incoming;
    std::string content = file_content(m, dev, pdus, incomplete);
    // The stored parts it stands for are marked first and leave the storage with it.
    int written = write_spool_file_unique(directory, content, filename, concat_storage_mark);
    // Comes after the write because the storage has to learn how it ended: the file's name on
    // success, an empty one when no file was made.
    if (combined)
        concat_storage_finish(written ? filename : "");
    if (!written) {
        log_alarm(3, "Cannot create file %s", filename);
        filename[0] = 0;
        return 0;
    }
    if (global_settings.filename_preview > 0) {
        const char *text = m.alphabet == 0 || m.alphabet == -1 ? m.text : nullptr;
        // The preview the ISO-8859-15 text would have given.
        std::string iso;
        // Stops after filename_preview characters, as more are not needed. utf8_next moves at
        // forward, and a character that cannot be converted becomes an underscore.
        for (size_t at = 0; m.gsm_utf8 && at < (size_t)m.length &&
                            iso.size() < (size_t)global_settings.filename_preview;) {
            int32_t c = utf8_next((const unsigned char *)m.text, (size_t)m.length, &at);
            c = c < 0 ? -1 : unicode_to_iso((uint32_t)c);
            iso += c > 0 ? (char)c : '_';
        }
        if (m.gsm_utf8)
            text = iso.c_str();
        add_filename_preview(filename, text, m.alphabet);
    }
    write_log(6, 0, "Wrote an incoming %smessage file: %s", incomplete > 0 ? "incomplete " : "", filename);
    return m.is_report;
}
