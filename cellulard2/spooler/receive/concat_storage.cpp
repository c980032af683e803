#include "spooler/receive/concat_storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "coding/pdu.h"
#include "coding/udh.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "spooler/msgfiles/coding_options.h"
#include "spooler/receive/received_file.h"

namespace {

int lock_fd = -1;
std::string consuming;   // the part lines the next file stands for, each with its line feed
int loaded_torn = 0;   // the file read last ends inside a line (a kill during an append)
int overfull = 0;

// The octets of the prefix: 1 8-bit reference, 2 16-bit, 0 no part line.
// *pdu_at gets where the PDU begins.
int read_prefix(const char *text, size_t length, storage_line &key, size_t *pdu_at)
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

// The sender address field (length, type, digits) of a PDU as its hex text,
// read in place: a set is found without decoding every waiting part.
std::string sender_field(const std::string &pdu)
{
    size_t at = 2;
    if (strcasecmp(current_device().mode, "old") != 0) {
        int smsc = hex_octet(pdu.c_str());
        at = smsc < 0 ? pdu.size() : 4 + 2 * (size_t)smsc;
    }
    int digits = at + 2 <= pdu.size() ? hex_octet(pdu.c_str() + at) : -1;
    size_t length = 4 + 2 * (size_t)((digits + 1) / 2);
    return digits < 0 || at + length > pdu.size() ? "" : pdu.substr(at, length);
}

void raise_open_failure(const std::string &path)
{
    const char *text = format_shared_text("Cannot open file %s: %s", path.c_str(), strerror(errno));
    write_log_text(3, 1, text);
    alarm_text(3, text);
}

// Appends whole lines and syncs them; 1 or 0 (errno).
int append_text(const std::string &path, std::string text)
{
    if (loaded_torn)
        text.insert(0, "\n");
    int fd = sys_open_checked(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644, true);
    if (fd < 0)
        return 0;
    off_t before = sys_lseek(fd, 0, SEEK_END);
    // A new file's name must last as long as the part it holds.
    int ok = sys_write_full(fd, text.data(), text.size()) == 0 && sys_fdatasync(fd) == 0 &&
             (before != 0 || sys_fsync_dir_of(path.c_str()) == 0);
    int saved = errno;
    // Not stored: the storage stays as it was, without a torn line.
    if (!ok && before >= 0)
        (void)!sys_ftruncate(fd, before);
    sys_close_descriptor(fd);
    errno = saved;
    loaded_torn = loaded_torn && !ok;
    return ok;
}

}   // namespace

std::string concat_storage_path(const char *directory, const char *modem)
{
    return std::string(directory) + "/" + modem + "-concatenated";
}

std::string concat_storage_path()
{
    const char *directory = global_settings.saved[0] ? global_settings.saved : global_settings.incoming;
    return concat_storage_path(directory, current_device().name);
}

// A storage file that stays although it had to go: a non-fatal start-up problem.
static void note_unlink_failed(const char *format, const std::string &path)
{
    char line[PATH_TEXT + 200];
    snprintf(line, sizeof line, format, path.c_str(), strerror(errno));
    append_to_heap_text(&startup_error_text, line, nullptr);
}

int move_concatenation_storage()
{
    const char *incoming = global_settings.incoming, *saved = global_settings.saved;
    if (!incoming[0] || !saved[0] || sys_access(incoming, W_OK | X_OK) != 0 || sys_access(saved, W_OK | X_OK) != 0)
        return 0;
    int problems = 0;
    for (auto &d : device_settings) {
        if (!d.name[0])
            continue;
        std::string from = concat_storage_path(incoming, d.name), to = concat_storage_path(saved, d.name);
        struct stat sb;
        if (sys_stat(from.c_str(), &sb) != 0)
            continue;
        if (sb.st_size == 0) {
            if (sys_unlink(from.c_str()) != 0)
                note_unlink_failed("Cannot unlink concatenation storage %s: %s\n", from);
            continue;
        }
        if (sys_stat(to.c_str(), &sb) == 0 && sb.st_size > 0) {
            write_log(2, 0,
                      "Concatenation storage of %s cannot be moved from incoming to saved directory, "
                      "destination exists and has also some data ",
                      d.name);
            problems++;
            continue;
        }
        std::string data;
        // Write-then-rename into saved; a partial copy never replaces anything.
        if (sys_read_file(from.c_str(), data, 8u << 20, true) < 0 ||
            replace_file_atomically(to.c_str(), data.data(), data.size()) < 0) {
            write_log(2, 0, "Failed to move concatenation storage of %s from incoming to saved directory.", d.name);
            problems++;
            continue;
        }
        if (sys_unlink(from.c_str()) != 0)
            note_unlink_failed("Failed to move concatenation storage, cannot unlink source file %s: %s\n", from);
        write_log(4, 0, "Moved concatenation storage of %s from incoming to saved directory", d.name);
    }
    return problems;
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
    if (!read_prefix(text.c_str(), text.size(), line, &line.pdu_at))
        return line;
    size_t end = text.size();
    while (end > line.pdu_at && (text[end - 1] == '\r' || text[end - 1] == ' '))
        end--;
    line.pdu_length = end - line.pdu_at;
    line.valid = line.pdu_length > 0;
    return line;
}

std::string concat_line_pdu(const storage_line &line)
{
    return line.text.substr(line.pdu_at, line.pdu_length);
}

time_t concat_storage_decode(const storage_line &line, char *sender)
{
    static char text[DECODE_TEXT_SIZE];
    static decoded_pdu d;
    decode_received_pdu(concat_line_pdu(line).c_str(), decode_options_for(current_device()), d, text);
    if (sender)
        copy_text(sender, DECODE_SENDER_SIZE, d.sender);
    if (d.decoding_error || line.valid < 1)
        return -1;
    // Purge ages count the stamp's years from 2000.
    time_t sent = local_stamp_time(d.date, d.time, 100);
    return sent < 0 ? 0 : sent;
}

size_t concat_storage_max_parts()
{
    return (size_t)std::max(1, global_settings.ic_max_parts);
}

int concat_storage_lock(const std::string &path)
{
    if (lock_fd >= 0)
        return 1;
    // The directory, not a file in it: nothing there for others to plant or leave behind.
    int fd = sys_open(path.substr(0, path.rfind('/') + 1).c_str(), O_RDONLY | O_DIRECTORY);
    // Bounded: a holder that never lets go must not stop the handler for good.
    int64_t until = time_usec() + 10000000;
    while (fd >= 0 && sys_flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || time_usec() > until || terminate) {
            int saved = errno;
            sys_close_descriptor(fd);
            errno = saved;
            return 0;
        }
        sys_nap_usec(5000);
    }
    lock_fd = fd;
    return fd >= 0;
}

void concat_storage_unlock()
{
    if (lock_fd >= 0)
        sys_close_descriptor(lock_fd);
    lock_fd = -1;
}

int concat_storage_load(const std::string &path, std::vector<storage_line> &lines)
{
    lines.clear();
    loaded_torn = 0;
    std::string data;
    // Lines and the markers of one purge of them.
    size_t bound = (std::min(concat_storage_max_parts(), (size_t)1 << 16) + 64) * 2048;
    if (sys_read_file(path.c_str(), data, bound, true) < 0) {
        if (errno == ENOENT)
            return 1;
        if (errno != ELOOP && errno != EINVAL && errno != EMLINK && errno != EPERM && errno != EFBIG)
            return 0;
        // Planted or grown past any bound: reading it again would fail again.
        std::string aside = path + ".refused";
        aside.insert(path.rfind('/') + 1, ".");
        write_log(3, 1, "Concatenation storage refused, set aside as %s: %s", aside.c_str(), sys_error());
        return sys_rename(path.c_str(), aside.c_str()) == 0;
    }
    loaded_torn = !data.empty() && data.back() != '\n';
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

std::string concat_storage_text(const std::vector<storage_line> &lines)
{
    std::string data;
    for (const storage_line &line : lines)
        if (line.valid == 0 || line.valid == 1)
            data += line.text + "\n";
    return data;
}

int concat_storage_save(const std::string &path, const std::string &data)
{
    if (!data.empty())
        return replace_file_atomically(path.c_str(), data.data(), data.size()) == 0;
    if (sys_unlink(path.c_str()) < 0 && errno != ENOENT) {
        write_log(3, 1, "Cannot remove the empty concatenation storage: %s", sys_error());
        return 0;
    }
    // The file is gone; a failed sync of its directory only weakens durability.
    if (sys_fsync_dir_of(path.c_str()) < 0)
        write_log(4, 1, "Cannot sync the directory of %s: %s", path.c_str(), sys_error());
    return 1;
}

int concat_storage_settle(std::vector<storage_line> &lines, const char *written)
{
    int changed = 0;
    for (storage_line &marker : lines) {
        const std::string &text = marker.text;
        if (text.compare(0, 2, "+ ") != 0)
            continue;
        // Written before the file: a torn marker's file was never made.
        size_t tab = text.find('\t');
        // It names a file and the parts it took, never a line the storage cannot read.
        if (tab != std::string::npos && tab > 2 &&
            (text.compare(2, tab - 2, written) == 0 || received_file_exists(text.substr(2, tab - 2))))
            for (size_t at = tab; at != std::string::npos; at = text.find('\t', at + 1))
                for (storage_line &line : lines)
                    if (line.valid == 1 && text.compare(at + 1, text.find('\t', at + 1) - at - 1, line.text) == 0) {
                        line.valid = -1;
                        break;
                    }
        marker.valid = -1;
        changed = 1;
    }
    return changed;
}

void concat_storage_consuming(const std::string &lines)
{
    consuming = lines;
}

int concat_storage_mark(const char *path)
{
    struct stat sb;
    // A name that is taken will not be created: nothing to mark.
    if (consuming.empty() || sys_lstat(path, &sb) == 0)
        return 1;
    if (append_text(concat_storage_path(), std::string("+ ") + path + consuming + "\n"))
        return 1;
    write_log(3, 1, "Cannot mark the parts of %s in the concatenation storage: %s", path, strerror(errno));
    return 0;
}

int concat_storage_add(const concat_part &part, const char *pdu, std::vector<std::string> &set_pdus)
{
    set_pdus.clear();
    consuming.clear();
    std::string path = concat_storage_path();
    std::vector<storage_line> lines;
    if (!concat_storage_lock(path) || !concat_storage_load(path, lines)) {
        raise_open_failure(path);
        concat_storage_unlock();
        return CONCAT_FAILED;
    }
    int changed = concat_storage_settle(lines, "");
    std::string text = pdu;
    while (!text.empty() && strchr("\r\n ", text.back()))
        text.pop_back();
    std::string sender = sender_field(text);
    storage_line added = concat_storage_parse(concat_part_prefix(part) + text);
    int stored_before = 0;
    for (const storage_line &line : lines)
        stored_before = stored_before || (line.valid >= 0 && line.text == added.text);
    if (stored_before)
        // The modem kept a copy of the same PDU: one line stands for it.
        write_log(5, 0, "Part %i/%i from %s is in the concatenation storage already, keeping one copy",
                  part.part, part.parts, part.sender.c_str());
    else
        lines.push_back(added);

    // The first line of each number; a second, different one waits for the purge.
    std::string texts;
    for (int n = 1; n <= part.parts && (int)set_pdus.size() == n - 1; n++)
        for (const storage_line &line : lines) {
            if (line.valid <= 0 || line.kind != part.kind || line.reference != part.reference ||
                line.parts != part.parts || line.part != n)
                continue;
            std::string line_pdu = concat_line_pdu(line);
            if (sender_field(line_pdu) == sender && concat_storage_decode(line) >= 0) {
                set_pdus.push_back(line_pdu);
                if (stored_before || &line != &lines.back())
                    texts += "\t" + line.text;
                break;
            }
        }
    // A whole set is not stored: the arriving part stays on the modem until its file exists.
    if ((int)set_pdus.size() == part.parts) {
        consuming = texts;
        return CONCAT_COMPLETE;
    }
    set_pdus.clear();
    if (changed ? !concat_storage_save(path, concat_storage_text(lines))
                : !stored_before && !append_text(path, added.text + "\n")) {
        raise_open_failure(path);
        concat_storage_unlock();
        return CONCAT_FAILED;
    }
    size_t waiting = 0;
    for (const storage_line &line : lines)
        waiting += line.valid == 1;
    overfull = waiting > concat_storage_max_parts();
    concat_storage_unlock();
    return CONCAT_WAITING;
}

void concat_storage_finish(const char *written)
{
    consuming.clear();
    std::string path = concat_storage_path();
    std::vector<storage_line> lines;
    if (concat_storage_lock(path) && concat_storage_load(path, lines) && concat_storage_settle(lines, written) &&
        !concat_storage_save(path, concat_storage_text(lines)))
        write_log(3, 1, "The parts of %s stay in the concatenation storage", written);
    concat_storage_unlock();
}

int concat_storage_overfull()
{
    int was = overfull;
    overfull = 0;
    return was;
}
