#include "spooler/receive/concat_storage.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "coding/pdu.h"
#include "coding/udh.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "spooler/msgfiles/coding_options.h"
#include "spooler/receive/received_file.h"

namespace {

// The octets of the prefix: 1 8-bit reference, 2 16-bit, 0 no part line.
// *pdu_at gets where the PDU begins.
int read_prefix(const char *text, size_t length, concat_part &key, size_t *pdu_at)
{
    static const unsigned char eight[] = {0x05, 0x00, 0x03};
    static const unsigned char sixteen[] = {0x06, 0x08, 0x04};
    int first = hex_octet(text);
    if (first != 5 && first != 6)
        return 0;
    int octets = first + 1;
    size_t prefix = (size_t)octets * 3;
    if (length <= prefix)
        return 0;
    int value[7];
    for (int i = 0; i < octets; i++) {
        value[i] = hex_octet(text + i * 3);
        if (value[i] < 0 || text[i * 3 + 2] != ' ')
            return 0;
    }
    const unsigned char *head = first == 5 ? eight : sixteen;
    for (int i = 0; i < 3; i++)
        if (value[i] != head[i])
            return 0;
    key.kind = first == 5 ? 1 : 2;
    key.reference = first == 5 ? value[3] : value[3] * 256 + value[4];
    key.parts = value[octets - 2];
    key.part = value[octets - 1];
    *pdu_at = prefix;
    return key.kind;
}

// The sender and time stamp of a stored line's PDU; 0 when it does not decode.
int decode_stored(storage_line &line)
{
    static char text[DECODE_TEXT_SIZE];
    static char udh_type[UDH_EXPLAIN_SIZE], warnings[DECODE_WARNINGS_SIZE];
    char from[DECODE_SENDER_SIZE], date[DECODE_DATE_SIZE], time[DECODE_DATE_SIZE];
    char smsc[DECODE_SMSC_SIZE], udh[UDH_TEXT_SIZE], toa[DECODE_TOA_SIZE];
    int alphabet, with_udh, report, error, report_request, replace, flash;
    decode_received_pdu(line.pdu.c_str(), decode_options_for(current_device()), &alphabet, from, date, time,
                        text, smsc, &with_udh, udh, udh_type, &report, &error, toa, &report_request, &replace,
                        warnings, &flash);
    if (error)
        return 0;
    one_line_text(from);
    line.key.sender = from;
    line.date = date;
    line.time = time;
    return 1;
}

void raise(int level, const char *text)
{
    write_log_text(level, 1, text);
    alarm_text(level, text);
}

}   // namespace

std::string concat_storage_path()
{
    const char *directory = global_settings.saved[0] ? global_settings.saved : global_settings.incoming;
    return std::string(directory) + "/" + current_device().name + "-concatenated";
}

std::string concat_part_prefix(const concat_part &part)
{
    char text[32];
    if (part.kind == 2)
        snprintf(text, sizeof text, "06 08 04 %02X %02X %02X %02X ", (part.reference >> 8) & 0xFF,
                 part.reference & 0xFF, part.parts & 0xFF, part.part & 0xFF);
    else
        snprintf(text, sizeof text, "05 00 03 %02X %02X %02X ", part.reference & 0xFF, part.parts & 0xFF,
                 part.part & 0xFF);
    return text;
}

storage_line concat_storage_parse(const std::string &text)
{
    storage_line line;
    line.text = text;
    size_t pdu_at = 0;
    if (!read_prefix(text.c_str(), text.size(), line.key, &pdu_at))
        return line;
    line.pdu = text.substr(pdu_at);
    while (!line.pdu.empty() && (line.pdu.back() == '\r' || line.pdu.back() == ' '))
        line.pdu.pop_back();
    if (line.pdu.empty() || !decode_stored(line))
        return line;
    line.valid = 1;
    return line;
}

int concat_same_set(const storage_line &line, const concat_part &key)
{
    return line.valid && line.key.kind == key.kind && line.key.reference == key.reference &&
           line.key.parts == key.parts && line.key.sender == key.sender;
}

int concat_storage_load(const std::string &path, std::vector<storage_line> &lines)
{
    lines.clear();
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0 && errno == ENOENT)
        return 1;
    std::string data;
    if (sys_read_file(path.c_str(), data, 8u << 20, true) < 0)
        return 0;
    size_t at = 0;
    while (at < data.size()) {
        size_t end = data.find('\n', at);
        if (end == std::string::npos)
            end = data.size();
        lines.push_back(concat_storage_parse(data.substr(at, end - at)));
        at = end + 1;
    }
    return 1;
}

int concat_storage_save(const std::string &path, const std::vector<storage_line> &lines)
{
    std::string data;
    for (const storage_line &line : lines)
        data += line.text + "\n";
    if (!data.empty())
        return replace_file_atomically(path.c_str(), data.data(), data.size());
    if (sys_unlink(path.c_str()) < 0 && errno != ENOENT) {
        write_log(3, 1, "Cannot remove the empty concatenation storage: %s", sys_error());
        return 0;
    }
    // The file is gone; a failed sync of its directory only weakens durability.
    if (sys_fsync_dir_of(path.c_str()) < 0)
        write_log(4, 1, "Cannot sync the directory of %s: %s", path.c_str(), sys_error());
    return 1;
}

int concat_storage_add(const concat_part &part, const char *pdu, std::vector<std::string> &set_pdus)
{
    set_pdus.clear();
    std::string path = concat_storage_path();
    std::vector<storage_line> lines;
    if (!concat_storage_load(path, lines)) {
        raise(3, format_shared_text("Cannot open file %s: %s", path.c_str(), sys_error()));
        return CONCAT_FAILED;
    }
    int stored_before = 0;
    for (const storage_line &line : lines)
        stored_before = stored_before || (concat_same_set(line, part) && line.key.part == part.part);
    if (stored_before) {
        // The modem kept a copy: one line per part number, the older one.
        write_log(5, 0, "Part %i/%i from %s is in the concatenation storage already, keeping one copy",
                  part.part, part.parts, part.sender.c_str());
    } else {
        storage_line added;
        added.valid = 1;
        added.key = part;
        added.pdu = pdu;
        while (!added.pdu.empty() && strchr("\r\n ", added.pdu.back()))
            added.pdu.pop_back();
        added.text = concat_part_prefix(part) + added.pdu;
        lines.push_back(added);
    }

    for (int n = 1; n <= part.parts; n++) {
        const storage_line *found = nullptr;
        for (const storage_line &line : lines)
            if (!found && concat_same_set(line, part) && line.key.part == n)
                found = &line;
        if (!found)
            break;
        set_pdus.push_back(found->pdu);
    }
    // A whole set is not stored: the arriving part stays on the modem until its file exists.
    if ((int)set_pdus.size() == part.parts)
        return CONCAT_COMPLETE;
    set_pdus.clear();
    if (!stored_before && !concat_storage_save(path, lines)) {
        raise(3, format_shared_text("Cannot store a message part in %s", path.c_str()));
        return CONCAT_FAILED;
    }
    return CONCAT_WAITING;
}

int concat_storage_remove_set(const concat_part &part)
{
    std::string path = concat_storage_path();
    std::vector<storage_line> lines, kept;
    if (!concat_storage_load(path, lines)) {
        write_log(3, 1, "Cannot read the concatenation storage: %s", sys_error());
        return 0;
    }
    for (const storage_line &line : lines)
        if (!concat_same_set(line, part))
            kept.push_back(line);
    if (kept.size() == lines.size())
        return 1;
    return concat_storage_save(path, kept);
}
