#include "spooler/receive/concatenation_purge.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "coding/pdu.h"
#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "spooler/receive/concat_storage.h"
#include "spooler/receive/received_file.h"

namespace {

// -1 until the new storage's temporary is written, then 1 or 0: every part
// written out (or dropped), or one that could not be.
int written_out;

// Called once the new storage is ready and before it replaces the old one.
int write_out(const char *, void *context)
{
    written_out = 0;
    for (const storage_line &line : *(const std::vector<storage_line> *)context) {
        if (line.valid != 2)
            continue;
        if (!global_settings.ic_purge_read) {
            char sender[DECODE_SENDER_SIZE] = "";
            concat_storage_decode(line, sender);
            write_log(5, 0, "Dropped an expired part %i/%i from %s", line.part, line.parts, sender);
            continue;
        }
        char filename[RECEIVED_NAME_SIZE];
        int part_flag = 0;
        concat_storage_consuming("\t" + line.text);
        write_incoming_file("", concat_line_pdu(line).c_str(), filename, &part_flag, 1);
        concat_storage_consuming("");
        // Not written: it waits for the next purge rather than vanish.
        if (!filename[0])
            return 0;
    }
    written_out = 1;
    return 1;
}

void purge(int by_age)
{
    long minutes = (long)global_settings.ic_purge_hours * 60 + global_settings.ic_purge_minutes;
    if (by_age && minutes <= 0)
        return;
    std::string path = concat_storage_path();
    struct stat sb;
    std::vector<storage_line> lines;
    if (sys_lstat(path.c_str(), &sb) != 0 || sb.st_size == 0 || !concat_storage_lock(path) ||
        !concat_storage_load(path, lines) || lines.empty()) {
        concat_storage_unlock();
        return;
    }
    if (by_age)
        write_log(6, 0, "Checking if concatenation storage has expired message parts");
    int changed = concat_storage_settle(lines, "");
    size_t waiting = 0, max = concat_storage_max_parts(), out = 0;
    for (const storage_line &line : lines)
        waiting += line.valid == 1;
    if (waiting > max)
        write_log(4, 0, "The concatenation storage holds %zu parts, the oldest %zu go as expired ones", waiting,
                  waiting - max);
    time_t now = time(nullptr);
    for (storage_line &line : lines) {
        int over = line.valid == 1 && waiting > max;
        waiting -= over;
        time_t sent = by_age && !over ? concat_storage_decode(line) : 0;
        // Lines it cannot read or date are not its to judge: they stay.
        if (over || (sent > 0 && now - sent >= minutes * 60)) {
            line.valid = 2;
            out++;
        }
    }
    std::string data = concat_storage_text(lines);
    if (!out) {
        if (changed)
            concat_storage_save(path, data);
        concat_storage_unlock();
        return;
    }
    replace_options options;
    options.still_current = write_out;
    options.context = &lines;
    written_out = -1;
    if (replace_file_atomically(path.c_str(), data.data(), data.size(), options) == 0) {
        if (data.empty())
            concat_storage_save(path, data);
    } else if (written_out < 0) {
        std::string temporary = path.substr(0, path.rfind('/') + 1) + TEMPORARY_PREFIX "XXXXXX";
        format_shared_text("Concatenation storage handling aborted, creating %s failed", temporary.c_str());
        write_log_text(4, 0, shared_text);
        alarm_text(4, shared_text);
    } else {
        // The marks say which parts are out; the rest stays.
        concat_storage_finish("");
    }
    concat_storage_unlock();
}

}   // namespace

void purge_concatenation_storage()
{
    purge(1);
}

void purge_concatenation_overflow()
{
    if (concat_storage_overfull())
        purge(0);
}
