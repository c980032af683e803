#include "foundation/stats.h"

device_stats_record device_stats[4];
char *shared_buffer = nullptr;
int failed_message_count = 0;

void init_stats() {}
void load_stats() {}
void save_stats() {}
void reset_stats() {}
void update_message_counter(int, const char *) {}
