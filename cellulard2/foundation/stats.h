// Statistics records of the modem slots, the statistics snapshot and message
// counter files; init_stats also makes the shared request buffer before the forks.
#pragma once

#include <ctime>

#include "foundation/shared_request.h"

struct device_stats_record {
    char status;   // 'i' idle, 's' sending, 'r' receiving, 'b' blocked, 't' trouble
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
    int ssi;   // signal strength, -1 unknown
    int ber;   // bit error rate, -1 unknown
    int message_counter;
    time_t started;
};

// Each process's own copy. Written by stats (load, reset), the log (status 't'), the
// modem link (signal quality), the handler loop and suspend (status), the send path
// (counts, times, blocks), the receive path and the routed messages (counts, times).
extern device_stats_record device_stats[4];
// Main process: the outgoing checks count refused files, the statistics reset it.
extern int failed_message_count;

void init_stats();
void load_stats();
void save_stats();
// Resets every counter (also failed_message_count).
void reset_stats();
void update_message_counter(int count, const char *name);
