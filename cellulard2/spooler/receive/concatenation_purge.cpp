#include "spooler/receive/concatenation_purge.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "spooler/receive/concat_storage.h"
#include "spooler/receive/received_file.h"

namespace {

// The service-centre time stamp of a part as local time; -1 when it has none.
time_t part_time(const storage_line &line)
{
    struct tm t = {};
    if (!line.valid || sscanf(line.date.c_str(), "%2d-%2d-%2d", &t.tm_year, &t.tm_mon, &t.tm_mday) != 3 ||
        sscanf(line.time.c_str(), "%2d:%2d:%2d", &t.tm_hour, &t.tm_min, &t.tm_sec) != 3)
        return -1;
    t.tm_year += 100;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    return mktime(&t);
}

}   // namespace

void purge_concatenation_storage()
{
    long minutes = (long)global_settings.ic_purge_hours * 60 + global_settings.ic_purge_minutes;
    if (minutes <= 0)
        return;
    std::string path = concat_storage_path();
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0 || sb.st_size == 0)
        return;
    std::vector<storage_line> lines, kept;
    if (!concat_storage_load(path, lines))
        return;
    write_log(6, 0, "Checking if concatenation storage has expired message parts");
    time_t now = time(nullptr);
    int expired = 0;
    for (const storage_line &line : lines) {
        time_t sent = part_time(line);
        // Lines it cannot read or date are not its to judge: they stay.
        if (sent < 0 || now - sent < minutes * 60) {
            kept.push_back(line);
            continue;
        }
        if (global_settings.ic_purge_read) {
            char filename[RECEIVED_NAME_SIZE];
            int part_flag = 0;
            write_incoming_file("", line.pdu.c_str(), filename, &part_flag, 1);
            if (!filename[0]) {
                // Not written: the part waits for the next purge rather than vanish.
                kept.push_back(line);
                continue;
            }
        } else {
            write_log(5, 0, "Dropped an expired part %i/%i from %s", line.key.part, line.key.parts,
                      line.key.sender.c_str());
        }
        expired++;
    }
    if (expired && !concat_storage_save(path, kept)) {
        std::string temporary = path.substr(0, path.rfind('/') + 1) + ".quorad-new.XXXXXX";
        format_shared_text("Concatenation storage handling aborted, creating %s failed", temporary.c_str());
        write_log_text(4, 0, shared_text);
        alarm_text(4, shared_text);
    }
}
