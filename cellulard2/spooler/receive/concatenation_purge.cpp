#include "spooler/receive/concatenation_purge.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "coding/pdu.h"
#include "coding/udh.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "spooler/msgfiles/coding_options.h"
#include "spooler/receive/concat_storage.h"
#include "spooler/receive/received_file.h"

namespace {

// The service-centre time stamp of a PDU as local time; -1 when it has none.
time_t part_time(const std::string &pdu)
{
    static char text[DECODE_TEXT_SIZE];
    static char udh_type[UDH_EXPLAIN_SIZE], warnings[DECODE_WARNINGS_SIZE];
    char sender[DECODE_SENDER_SIZE], date[DECODE_DATE_SIZE], time_text[DECODE_DATE_SIZE];
    char smsc[DECODE_SMSC_SIZE], udh[UDH_TEXT_SIZE], toa[DECODE_TOA_SIZE];
    int alphabet, with_udh, report, error, report_request, replace, flash;
    decode_received_pdu(pdu.c_str(), decode_options_for(current_device()), &alphabet, sender, date, time_text,
                        text, smsc, &with_udh, udh, udh_type, &report, &error, toa,
                        &report_request, &replace, warnings, &flash);
    struct tm t = {};
    if (error || sscanf(date, "%2d-%2d-%2d", &t.tm_year, &t.tm_mon, &t.tm_mday) != 3 ||
        sscanf(time_text, "%2d:%2d:%2d", &t.tm_hour, &t.tm_min, &t.tm_sec) != 3)
        return -1;
    t.tm_year += 100;
    t.tm_mon -= 1;
    t.tm_isdst = -1;
    return mktime(&t);
}

}  // namespace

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
        time_t sent = line.valid ? part_time(line.pdu) : -1;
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
            write_log(5, 0, "Dropped an expired part %i/%i from %s", line.key.part,
                      line.key.parts, line.key.sender.c_str());
        }
        expired++;
    }
    if (expired && !concat_storage_save(path, kept)) {
        std::string temporary = path.substr(0, path.rfind('/') + 1) + ".quorad-new.XXXXXX";
        format_shared_text("Concatenation storage handling aborted, creating %s failed",
                           temporary.c_str());
        write_log_text(4, 0, shared_text);
        alarm_text(4, shared_text);
    }
}
