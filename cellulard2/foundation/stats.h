// Statistics records of the modem slots, the statistics snapshot and message
// counter files, and the 256-byte request buffer created before the forks.
#pragma once

#include <ctime>

struct device_stats_record {
    char status;             // 'i' idle, 's' sending, 'r' receiving, 'b' blocked, 't' trouble
    int succeeded;
    int failed;
    int received;
    int multipart_sent;
    int multipart_received;
    int usage_s;
    int usage_r;
    int send_time;
    int receive_time;
    int block_count;
    int ssi;                 // signal strength, -1 unknown
    int ber;                 // bit error rate, -1 unknown
    int message_counter;
    time_t started;
};

extern device_stats_record device_stats[4];
extern char *shared_buffer;                 // 256 bytes after init_stats
extern int failed_message_count;

void init_stats();
void load_stats();
void save_stats();
// Resets every counter (also failed_message_count).
void reset_stats();
void update_message_counter(int count, const char *name);
