// Engine configuration: the global and per-modem settings with their
// defaults, the queue table, the configuration file reader and the checks of
// a modem's settings. Each process holds its own copy.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

enum {
    MAX_DEVICES = 4,
    MAX_QUEUES = 4,
    MAX_PROVIDERS = 64,
    PATH_TEXT = 4096,         // texts of at most 4095 characters
    FORMAT_TEXT = 101,        // strftime formats of at most 100 characters
    PREFIX_LIST_SIZE = 512,   // NUL-separated prefix entries, ended by an empty one
    MAX_PREFIX_ENTRIES = 24,
    REGULAR_RUN_CMD_SIZE = 512,
    CONFIG_LINE_MAX = 4127,
};

struct global_settings_record {
    // Spool directories.
    char outgoing[PATH_TEXT];   // keys "outgoing" and "spool"
    char checked[PATH_TEXT];
    char incoming[PATH_TEXT];
    char failed[PATH_TEXT];
    char sent[PATH_TEXT];
    char failed_copy[PATH_TEXT];
    char sent_copy[PATH_TEXT];
    char incoming_copy[PATH_TEXT];
    char report_copy[PATH_TEXT];
    char report[PATH_TEXT];
    char phonecalls[PATH_TEXT];
    char saved[PATH_TEXT];
    char suspend[PATH_TEXT];
    char infofile[PATH_TEXT];
    char pidfile[PATH_TEXT];
    char stats[PATH_TEXT];   // statistics directory, empty: none
    int stats_interval;      // seconds; 0: no statistics snapshot

    // Logging.
    char logfile[PATH_TEXT];
    int loglevel;   // -1: every level passes
    int smart_logging;
    char logtime_format[FORMAT_TEXT];
    int logtime_us;
    int logtime_ms;
    char datetime[FORMAT_TEXT];   // keys "datetime" and "datetime_format"
    int date_filename;
    char date_filename_format[FORMAT_TEXT];

    char user[65];
    char group[65];
    int terminal;
    int use_linux_ps_trick;
    int os_cygwin;
    char start[PATH_TEXT];
    char start_args[PATH_TEXT];
    char child[PATH_TEXT];
    char child_args[PATH_TEXT];
    int notifier;

    int delaytime;
    int delaytime_mainprocess;   // -1: delaytime
    int sleeptime_mainprocess;
    int check_pid_interval;
    int errorsleeptime;
    int blockafter;
    int blocktime;
    int max_continuous_sending;

    char regular_run[PATH_TEXT];
    int regular_run_interval;
    char eventhandler[PATH_TEXT];
    int eventhandler_use_copy;
    char checkhandler[PATH_TEXT];
    char alarmhandler[PATH_TEXT];
    int alarmlevel;
    char shell[PATH_TEXT];
    int ignore_exec_output;

    char admin_to[100];
    char adminmessage_device[32];
    char blacklist[256];
    char whitelist[256];

    int trust_outgoing;
    int ignore_outgoing_priority;
    int spool_directory_order;
    int keep_filename;
    int store_original_filename;
    int keep_messages;
    int receive_before_send;
    int autosplit;
    int alphabet;
    int outgoing_utf8;
    int incoming_utf8;
    int trim_text;
    int validity;
    int store_sent_pdu;
    int store_received_pdu;
    int decode_unicode_text;
    int internal_combine;
    int internal_combine_binary;   // -1: not set
    int filename_preview;
    int log_single_lines;
    int ic_purge_hours;
    int ic_purge_minutes;
    int ic_purge_read;
    int ic_purge_interval;
    int ic_max_parts;   // parts the concatenation storage keeps; the oldest beyond go as expired
    int voicecall_hangup_ath;
    char language_file[PATH_TEXT];

    // Prefix lists in the stored form (see prefix_list_match).
    char international_prefixes[PREFIX_LIST_SIZE];
    char national_prefixes[PREFIX_LIST_SIZE];
    char priviledged_numbers[PREFIX_LIST_SIZE];

    // Status channel: TCP port of the publisher and the local bus socket.
    int status_port;
    char status_socket[PATH_TEXT];
    char modem_list[PATH_TEXT];   // modem detection's list: the AT port of each status slot
};

struct device_settings_record {
    char name[32];   // empty: unused slot
    char device[PATH_TEXT];
    char number[32];
    char description[64];
    char identity[100];
    int incoming;   // 0 no, 1 yes, 2 high
    int outgoing;
    char queues[4][32];   // first empty name ends the list
    int report;           // 1, 0, -2 disabled
    char mode[10];
    char smsc[16];
    int smsc_pdu;
    int keep_open;
    int modem_disabled;
    int sending_disabled;
    char pdu_from_file[PATH_TEXT];
    int check_network;
    int read_timeout;
    int report_read_timeouts;
    int poll_faster;
    int read_delay;            // milliseconds
    int communication_delay;   // milliseconds
    int device_open_retries;
    int device_open_errorsleeptime;
    int device_open_alarm_after;   // 0: no alarm
    int delaytime;                 // -1: global
    int delaytime_random_start;    // -1 not set
    int max_continuous_sending;    // -1: global
    int message_limit;
    int message_count_clear;   // seconds (written in minutes)
    int adminmessage_limit;
    int adminmessage_count_clear;   // seconds (written in minutes)
    char admin_to[100];
    int send_retries;
    int sentsleeptime;
    int verify_pdu;
    int messageids;
    int reply_path;
    int trust_spool;
    char text_is_pdu_key[100];
    int cs_convert;
    int language;   // -2: none
    int language_ext;
    int notice_ucs2;
    int decode_unicode_text;   // these five: -1 means the global value
    int internal_combine;
    int internal_combine_binary;
    int receive_before_send;
    int voicecall_hangup_ath;
    int detect_message_routing;
    int detect_unexpected_input;
    int check_memory_method;
    char cmgl_value[32];
    char primary_memory[10];
    char secondary_memory[10];
    int secondary_memory_max;
    int memory_start;   // -1 stands for 1
    int ms_purge_hours;
    int ms_purge_minutes;
    int ms_purge_read;
    char priviledged_numbers[PREFIX_LIST_SIZE];   // stored form; empty: global list
    int keep_messages;
    int phonecalls;   // 0, 1 phonebook, 2 clip
    char phonecalls_purge[32];
    int phonecalls_error_max;
    char eventhandler[PATH_TEXT];
    char eventhandler_ussd[PATH_TEXT];
    int ussd_convert;
    char regular_run[PATH_TEXT];
    char regular_run_post_run[PATH_TEXT];
    int regular_run_interval;
    char regular_run_cmdfile[PATH_TEXT];
    char regular_run_statfile[PATH_TEXT];
    char regular_run_logfile[PATH_TEXT];
    int regular_run_loglevel;
    int regular_run_keep_open;
    // Commands each ended by NUL, the list ended by an empty entry.
    char regular_run_cmd[REGULAR_RUN_CMD_SIZE];
    int needs_wakeup_at;
    char start[100];   // held with a CR appended
    char stop[100];
    int startsleeptime;
    int read_identity_after_suspend;
    int read_configuration_after_suspend;
    int signal_quality_ber_ignore;
    char logfile[PATH_TEXT];   // empty: the global log
    int loglevel;              // -1: global
    int voicecall_cpas;
    int voicecall_clcc;
    int voicecall_ignore_modem_response;
    int voicecall_vts_list;
    int voicecall_vts_quotation_marks;

    // Modem link.
    int baudrate;   // serial line speed
    int rtscts;     // hardware flow control
    char pin[16];   // SIM PIN; never logged
    int pinsleeptime;
    char init[PATH_TEXT];
    char init2[PATH_TEXT];
    int national_toa_unknown;   // national numbers use type 0x81
};

struct queue_entry {
    char name[32];
    char directory[PATH_TEXT];
    char provider[MAX_PROVIDERS][16];   // first empty prefix ends the list
};

// Written by set_defaults, read_config (with the command line and the language file
// over it at start-up) and reread_device_config, and settled once by a modem handler at
// its start (a slot taken by the identity check keeps the port the handler holds) and
// after a refresh (settle_handler_settings); not written while running. What changes
// while running is state: modem_link_state (modem/modem.h), handler_state
// (spooler/state/handler_state.h), the main process's own in spooler/engine.
extern global_settings_record global_settings;
extern device_settings_record device_settings[MAX_DEVICES];
extern queue_entry queues[MAX_QUEUES];

// Path of the configuration file (set from the command line).
extern char config_file[PATH_TEXT];

// Non-fatal problems found by the reader and the start-up checks; startup_check
// (spooler/engine/startup_check.h) logs them.
extern char *startup_error_text;

// The modem of the current modem handler (device_settings[process_id]).
device_settings_record &current_device();

void set_defaults();
// Resets one modem slot to the per-modem defaults (the name is cleared too).
void set_device_defaults(device_settings_record &dev);
// Reads config_file. Prints its errors; 0 on failure (caller exits 1), else 1.
int read_config();
// Logs the reader's remarks that are no errors (ignored sections, repeated keys).
void log_config_notes();
// In a modem handler: its own sections again; returns the error count.
int reread_device_config();
// 0 end of file or a section line, 1 name and value, -1 a line without "=".
int next_setting_line(FILE *file, char *name, int name_size, char *value, int value_size);
// Start-up checks of one modem (each problem logged); the number of problems.
int check_device_settings(const device_settings_record &dev);
// 1 when the modem's port opens (a serial path; a network modem is not tried), else why.
int device_port_opens(const device_settings_record &dev, char *why, size_t size);

// Parses "a, b, c" into the stored form (prefix_list_match in text.h reads it): 1 well, 0 too many entries, -1 no space left.
int parse_prefix_list(const char *value, char *list, size_t size, int max_entries);
// Log level from a name ("debug", "info", ...) or a number; -2 when unknown.
int parse_log_level(const char *text);
