/*
 * Keeps counters for each modem slot in memory and carries them across restarts in two kinds of
 * file under global_settings.stats: one snapshot with a line per named device, and a running total
 * per name in its own counter file. init_stats has to come before load_stats, because it clears
 * every record that the snapshot then fills. Snapshot lines and counter updates find their slot by
 * configured name, not by index, so the device settings must be in place first.
 */
#include "foundation/stats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "foundation/sys.h"

device_stats_record device_stats[4];
int failed_message_count = 0;

static void clear_record(device_stats_record &s)
{
    // Zero is the neutral value for the counters and for started; the fields that need another one
    // are set right after.
    memset(&s, 0, sizeof s);
    s.status = 'i';
    s.ssi = -1;
    s.ber = -1;
}

void reset_stats()
{
    for (auto &s : device_stats) {
        int counter = s.message_counter;   // the counter files keep running totals
        clear_record(s);
        s.message_counter = counter;
    }
    failed_message_count = 0;
}

void init_stats()
{
    for (auto &s : device_stats)
        clear_record(s);
    failed_message_count = 0;
    if (!shared_request_init()) {
        fprintf(stderr, "Cannot reserve memory for shared buffer.\n");
        exit(1);
    }
}

static int stats_enabled()
{
    // Snapshots need both a directory and a nonzero interval. update_message_counter tests only
    // the directory, so counter files are still written when the interval is 0.
    return global_settings.stats[0] && global_settings.stats_interval != 0;
}

static std::string snapshot_path()
{
    return std::string(global_settings.stats) + "/stats.tmp";
}

void save_stats()
{
    if (!stats_enabled())
        return;
    std::string text = "failed_message_count " + std::to_string(failed_message_count) + "\n";
    for (int i = 0; i < MAX_DEVICES; i++) {
        const device_stats_record &s = device_stats[i];
        if (!device_settings[i].name[0])
            continue;
        // The longest line is 7 + 31 + 10 * 12 + 1 = 159 characters, as an int prints in at most
        // 11 after its space.
        char line[256];   // a name of at most 31 characters and ten numbers: whole
        snprintf(line, sizeof line, "device %.31s %i %i %i %i %i %i %i %i %i %i\n", device_settings[i].name,
                 s.succeeded, s.failed, s.received, s.multipart_sent, s.multipart_received, s.usage_s,
                 s.usage_r, s.send_time, s.receive_time, s.block_count);
        text += line;
    }
    if (replace_file_atomically(snapshot_path().c_str(), text.data(), text.size()) < 0)
        write_log(3, 0, "Cannot save statistics to %s", snapshot_path().c_str());
}

void load_stats()
{
    if (!stats_enabled())
        return;
    std::string text;
    if (sys_read_file(snapshot_path().c_str(), text, 64u << 10, true) < 0)
        return;   // no snapshot yet
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        char name[64];
        // Parsed into a scratch record first, so that a line with fewer than 11 fields leaves the
        // slot untouched. Status, signal values and message_counter are not in the snapshot and
        // keep what they had.
        device_stats_record v = {};
        if (sscanf(line.c_str(), "failed_message_count %i", &failed_message_count) == 1)
            continue;
        if (sscanf(line.c_str(), "device %63s %i %i %i %i %i %i %i %i %i %i", name, &v.succeeded, &v.failed,
                   &v.received, &v.multipart_sent, &v.multipart_received, &v.usage_s, &v.usage_r,
                   &v.send_time, &v.receive_time, &v.block_count) != 11)
            continue;
        for (int i = 0; i < MAX_DEVICES; i++)
            if (device_settings[i].name[0] && strcmp(device_settings[i].name, name) == 0) {
                device_stats_record &s = device_stats[i];
                s.succeeded = v.succeeded;
                s.failed = v.failed;
                s.received = v.received;
                s.multipart_sent = v.multipart_sent;
                s.multipart_received = v.multipart_received;
                s.usage_s = v.usage_s;
                s.usage_r = v.usage_r;
                s.send_time = v.send_time;
                s.receive_time = v.receive_time;
                s.block_count = v.block_count;
            }
    }
}

void update_message_counter(int count, const char *name)
{
    if (!global_settings.stats[0])
        return;
    std::string path = std::string(global_settings.stats) + "/" + name + ".counter";
    std::string text;
    int total = 0;
    // A file that cannot be read counts as a total of 0, so the first update creates it. With
    // "LTE2: 41" on disk, a count of 1 writes back 42.
    if (sys_read_file(path.c_str(), text, 4096) == 0) {
        size_t colon = text.find(':');
        if (colon != std::string::npos)
            total = atoi(text.c_str() + colon + 1);
    }
    total += count;
    char line[128];
    int n = snprintf(line, sizeof line, "%s: %i\n", name, total);
    if (replace_file_atomically(path.c_str(), line, (size_t)n) < 0)
        write_log(3, 1, "Cannot update message counter file %s", path.c_str());
    for (int i = 0; i < MAX_DEVICES; i++)
        if (device_settings[i].name[0] && strcmp(device_settings[i].name, name) == 0)
            device_stats[i].message_counter = total;
}
