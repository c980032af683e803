#include "foundation/settings.h"

#include <cstring>

#include "foundation/process.h"

global_settings_record global_settings;
device_settings_record device_settings[MAX_DEVICES];
queue_entry queues[MAX_QUEUES];
char config_file[PATH_TEXT] = "/var/quorad.conf";
char *startup_error_text = nullptr;

device_settings_record &current_device()
{
    return device_settings[process_id >= 0 && process_id < MAX_DEVICES ? process_id : 0];
}

void set_defaults() {}
void set_device_defaults(device_settings_record &dev) { memset(&dev, 0, sizeof dev); }
int read_config() { return 1; }
int reread_device_config() { return 0; }
int next_setting_line(FILE *, char *, int, char *, int) { return 0; }
int startup_check(int problems) { return problems; }
int get_queue_dir(const char *, char *directory) { directory[0] = 0; return -1; }
int in_blacklist(const char *) { return 0; }
int in_whitelist(const char *, char *) { return 1; }
int prefix_list_match(const char *, const char *) { return 0; }
int parse_prefix_list(const char *, char *list, size_t, int) { list[0] = list[1] = 0; return 1; }
int parse_log_level(const char *) { return -2; }
