#include "foundation/settings.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sys/stat.h>
#include <strings.h>
#include <string>
#include <vector>

#include "foundation/language_names.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/sys.h"
#include "foundation/text.h"

global_settings_record global_settings;
device_settings_record device_settings[MAX_DEVICES];
queue_entry queues[MAX_QUEUES];
// Set when the program starts rather than initialised: 4 KiB of mostly zeros
// would otherwise be carried in the image on the device's flash.
char config_file[PATH_TEXT];
namespace {
struct config_file_default {
    config_file_default() { copy_text(config_file, sizeof config_file, "/var/quorad.conf"); }
} set_config_file_default;
}   // namespace
char *startup_error_text = nullptr;

device_settings_record &current_device()
{
    return device_settings[in_modem_handler() ? process_id : 0];
}

void set_device_defaults(device_settings_record &d)
{
    memset(&d, 0, sizeof d);
    d.incoming = 0;
    d.outgoing = 1;
    d.report = 0;
    copy_text(d.mode, sizeof d.mode, "new");
    d.keep_open = 1;
    d.check_network = 1;
    d.read_timeout = 5;
    d.poll_faster = 5;
    d.device_open_retries = 1;
    d.device_open_errorsleeptime = 30;
    d.device_open_alarm_after = 0;
    d.delaytime = -1;
    d.delaytime_random_start = -1;
    d.max_continuous_sending = -1;
    d.send_retries = 2;
    d.messageids = 2;
    d.trust_spool = 1;
    d.cs_convert = 1;
    d.language = -2;
    d.language_ext = -2;
    d.notice_ucs2 = 2;
    d.decode_unicode_text = -1;
    d.internal_combine = -1;
    d.internal_combine_binary = -1;
    d.receive_before_send = -1;
    d.voicecall_hangup_ath = -1;
    d.detect_message_routing = 1;
    d.detect_unexpected_input = 1;
    d.check_memory_method = 1;
    copy_text(d.cmgl_value, sizeof d.cmgl_value, "4");
    d.secondary_memory_max = -1;
    d.memory_start = -1;
    d.ms_purge_hours = 6;
    d.ms_purge_minutes = 0;
    d.ms_purge_read = 1;
    d.phonecalls_error_max = 3;
    d.regular_run_interval = 300;
    d.regular_run_loglevel = 5;
    d.startsleeptime = 3;
    d.read_identity_after_suspend = 1;
    d.loglevel = -1;
    d.baudrate = 115200;
    d.rtscts = 1;
}

void set_defaults()
{
    global_settings_record &g = global_settings;
    memset(&g, 0, sizeof g);
    copy_text(g.outgoing, sizeof g.outgoing, "/var/spool/sms/outgoing");
    copy_text(g.checked, sizeof g.checked, "/var/spool/sms/checked");
    copy_text(g.incoming, sizeof g.incoming, "/var/spool/sms/incoming");
    copy_text(g.infofile, sizeof g.infofile, "/var/run/quorad.working");
    copy_text(g.pidfile, sizeof g.pidfile, "/var/run/quorad.pid");
    g.stats_interval = 3600;
    g.loglevel = -1;
    copy_text(g.datetime, sizeof g.datetime, "%y-%m-%d %H:%M:%S");
    copy_text(g.date_filename_format, sizeof g.date_filename_format, "%Y-%m-%d");
    g.delaytime = 10;
    g.delaytime_mainprocess = -1;
    g.sleeptime_mainprocess = 1;
    g.check_pid_interval = 10;
    g.errorsleeptime = 10;
    g.blockafter = 3;
    g.blocktime = 3600;
    g.max_continuous_sending = 300;
    g.regular_run_interval = 300;
    g.alarmlevel = 4;
    copy_text(g.shell, sizeof g.shell, "/bin/sh");
    g.keep_filename = 1;
    g.store_original_filename = 1;
    g.autosplit = 3;
    g.alphabet = 0;
    g.outgoing_utf8 = 1;
    g.trim_text = 1;
    g.validity = 255;
    g.store_sent_pdu = 1;
    g.store_received_pdu = 1;
    g.internal_combine = 1;
    g.internal_combine_binary = -1;
    g.log_single_lines = 1;
    g.ic_purge_hours = 24;
    g.ic_purge_minutes = 0;
    g.ic_purge_read = 1;
    g.ic_purge_interval = 30;
    g.ic_max_parts = 1000;
    g.status_port = 5520;
    copy_text(g.status_socket, sizeof g.status_socket, "/var/run/cellular.sock");
    copy_text(g.modem_list, sizeof g.modem_list, "/var/vorlyn_modems.json");

    for (auto &d : device_settings)
        set_device_defaults(d);
    memset(queues, 0, sizeof queues);
    free(startup_error_text);
    startup_error_text = nullptr;
}

// ---- Value parsers --------------------------------------------------------

int parse_log_level(const char *text)
{
    static const struct {
        const char *name;
        int level;
    } names[] = {{"emergency", 0}, {"alert", 1}, {"critical", 2}, {"error", 3}, {"warning", 4}, {"notice", 5},
                 {"info", 6},      {"debug", 7}, {"crit", 2},     {"err", 3},   {"emerg", 0},   {"warn", 4}};
    char word[32];
    copy_text(word, sizeof word, text);
    trim_spaces(word);
    if (!word[0])
        return -2;
    char *end;
    errno = 0;
    long value = strtol(word, &end, 10);
    if (*end == 0 && errno == 0)
        return (value >= -1 && value <= 7) ? (int)value : -2;
    for (auto &n : names)
        if (strcasecmp(word, n.name) == 0)
            return n.level;
    return -2;
}

static int parse_int(const char *text, int *out)
{
    char *end;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text || *end != 0 || errno || value < INT_MIN || value > INT_MAX)
        return 0;
    *out = (int)value;
    return 1;
}

// The next entry of the comma-separated list from at, spaces trimmed, into item;
// false after the last (an empty list is one empty entry).
static bool next_entry(const std::string &list, size_t &at, std::vector<char> &item)
{
    if (at > list.size())
        return false;
    size_t end = list.find(',', at);
    if (end == std::string::npos)
        end = list.size();
    item.assign(list.begin() + (std::ptrdiff_t)at, list.begin() + (std::ptrdiff_t)end);
    item.push_back(0);
    trim_spaces(item.data());
    at = end + 1;
    return true;
}

int parse_prefix_list(const char *value, char *list, size_t size, int max_entries)
{
    memset(list, 0, size);
    size_t used = 0;
    int count = 0;
    std::string text = value;
    std::vector<char> buffer;
    for (size_t at = 0; next_entry(text, at, buffer);) {
        size_t len = strlen(buffer.data());
        if (len == 0)
            break;   // an empty entry ends the list
        if (count == max_entries)
            return 0;
        // entry, its NUL, and the final empty entry must fit
        if (used + len + 2 > size)
            return -1;
        memcpy(list + used, buffer.data(), len + 1);
        used += len + 1;
        count++;
    }
    return 1;
}

// ---- Line reader ----------------------------------------------------------

// 0 end of file, 1 setting, -1 line without "=", 2 section line (name in value),
// 3 line too long (start in value), 4 line with a NUL byte.
static int read_line(FILE *file, char *name, int name_size, char *value, int value_size, int *line_no)
{
    char line[CONFIG_LINE_MAX + 2];
    for (;;) {
        // Read by hand: fgets would hide a NUL byte and cut the line there unseen.
        size_t n = 0;
        int c = EOF, nul = 0, too_long = 0;
        while ((c = getc(file)) != EOF) {
            if (n < sizeof line - 2)
                line[n++] = (char)c;
            else if (c != '\n')
                too_long = 1;
            if (c == '\n')
                break;
            if (c == 0)
                nul = 1;
        }
        if (n == 0 && c == EOF)
            return 0;
        line[n] = 0;
        (*line_no)++;
        if (too_long) {
            copy_text(value, (size_t)value_size, line);
            return 3;
        }
        if (nul) {
            value[0] = 0;
            return 4;
        }
        if (*line_no == 1 && strncmp(line, "\xEF\xBB\xBF", 3) == 0)
            memmove(line, line + 3, strlen(line + 3) + 1);   // byte-order mark of some editors
        n = strlen(line);
        while (n > 0 && (unsigned char)line[n - 1] <= 0x20)
            line[--n] = 0;
        const char *p = line;
        while (*p && (unsigned char)*p <= 0x20)
            p++;
        if (!*p || *p == '#')
            continue;
        if (*p == '[') {   // leading blanks are ignored here as on every line
            copy_text(value, (size_t)value_size, p);
            return 2;
        }
        const char *eq = strchr(line, '=');
        if (!eq || eq == p) {
            copy_text(value, (size_t)value_size, line);
            return -1;
        }
        std::string left(line, (size_t)(eq - line));
        std::vector<char> l(left.begin(), left.end());
        l.push_back(0);
        trim_spaces(l.data());
        copy_text(name, (size_t)name_size, l.data());
        std::vector<char> r(eq + 1, eq + 1 + strlen(eq + 1));
        r.push_back(0);
        trim_spaces(r.data());
        copy_text(value, (size_t)value_size, r.data());
        return 1;
    }
}

int next_setting_line(FILE *file, char *name, int name_size, char *value, int value_size)
{
    int line_no = 0;
    int r = read_line(file, name, name_size, value, value_size, &line_no);
    if (r == 2)
        return 0;
    if (r == 3 || r == 4)
        return -1;
    return r;
}

// ---- Setting table --------------------------------------------------------

enum kind {
    K_TEXT,
    K_INT,
    K_INT_OR_GLOBAL,       // integer; empty means -1 (the global value)
    K_SECONDS,             // a time: 0 or more
    K_SECONDS_OR_GLOBAL,   // a time, or -1 / empty for the global value
    K_YESNO,
    K_YESNO_OR_GLOBAL,   // yes/no; empty means -1
    K_LOGLEVEL,
    K_MINUTES,   // written in minutes, held in seconds
    K_PREFIXES,
    K_STARTSTOP,   // held with a CR appended
    K_QUEUES,
    K_CMD_APPEND,
    K_INCOMING,
    K_REPORT,
    K_PHONECALLS,
    K_ALPHABET,
    K_VALIDITY,
    K_RANGE03,
    K_LANGUAGE,
};

struct setting_def {
    const char *key;
    kind type;
    size_t offset;
    size_t size;
};

// clang-format off
#define G(key, type, field) {key, type, offsetof(global_settings_record, field), sizeof(global_settings_record::field)}
#define D(key, type, field) {key, type, offsetof(device_settings_record, field), sizeof(device_settings_record::field)}

static const setting_def global_defs[] = {
    G("outgoing", K_TEXT, outgoing), G("spool", K_TEXT, outgoing),
    G("checked", K_TEXT, checked), G("incoming", K_TEXT, incoming),
    G("failed", K_TEXT, failed), G("sent", K_TEXT, sent),
    G("failed_copy", K_TEXT, failed_copy), G("sent_copy", K_TEXT, sent_copy),
    G("incoming_copy", K_TEXT, incoming_copy), G("report_copy", K_TEXT, report_copy),
    G("report", K_TEXT, report), G("phonecalls", K_TEXT, phonecalls),
    G("saved", K_TEXT, saved), G("suspend", K_TEXT, suspend),
    G("infofile", K_TEXT, infofile), G("pidfile", K_TEXT, pidfile),
    G("stats", K_TEXT, stats), G("stats_interval", K_INT, stats_interval),
    G("logfile", K_TEXT, logfile), G("loglevel", K_LOGLEVEL, loglevel),
    G("smart_logging", K_YESNO, smart_logging),
    G("logtime_format", K_TEXT, logtime_format), G("logtime_us", K_YESNO, logtime_us),
    G("logtime_ms", K_YESNO, logtime_ms),
    G("datetime", K_TEXT, datetime), G("datetime_format", K_TEXT, datetime),
    G("date_filename", K_INT, date_filename),
    G("date_filename_format", K_TEXT, date_filename_format),
    G("user", K_TEXT, user), G("group", K_TEXT, group),
    G("terminal", K_YESNO, terminal), G("use_linux_ps_trick", K_YESNO, use_linux_ps_trick),
    G("os_cygwin", K_YESNO, os_cygwin),
    G("start", K_TEXT, start), G("start_args", K_TEXT, start_args),
    G("child", K_TEXT, child), G("child_args", K_TEXT, child_args),
    G("notifier", K_YESNO, notifier),
    G("delaytime", K_SECONDS, delaytime), G("delaytime_mainprocess", K_SECONDS_OR_GLOBAL, delaytime_mainprocess),
    G("sleeptime_mainprocess", K_SECONDS, sleeptime_mainprocess),
    G("check_pid_interval", K_INT, check_pid_interval),
    G("errorsleeptime", K_SECONDS, errorsleeptime),
    G("blockafter", K_INT, blockafter), G("blocktime", K_SECONDS, blocktime),
    G("max_continuous_sending", K_INT, max_continuous_sending),
    G("regular_run", K_TEXT, regular_run), G("regular_run_interval", K_INT, regular_run_interval),
    G("eventhandler", K_TEXT, eventhandler),
    G("eventhandler_use_copy", K_YESNO, eventhandler_use_copy),
    G("checkhandler", K_TEXT, checkhandler),
    G("alarmhandler", K_TEXT, alarmhandler), G("alarmlevel", K_LOGLEVEL, alarmlevel),
    G("shell", K_TEXT, shell), G("ignore_exec_output", K_YESNO, ignore_exec_output),
    G("admin_to", K_TEXT, admin_to), G("adminmessage_device", K_TEXT, adminmessage_device),
    G("blacklist", K_TEXT, blacklist), G("whitelist", K_TEXT, whitelist),
    G("trust_outgoing", K_YESNO, trust_outgoing),
    G("ignore_outgoing_priority", K_YESNO, ignore_outgoing_priority),
    G("spool_directory_order", K_YESNO, spool_directory_order),
    G("keep_filename", K_YESNO, keep_filename),
    G("store_original_filename", K_YESNO, store_original_filename),
    G("keep_messages", K_YESNO, keep_messages),
    G("receive_before_send", K_YESNO, receive_before_send),
    G("autosplit", K_RANGE03, autosplit), G("alphabet", K_ALPHABET, alphabet),
    G("outgoing_utf8", K_YESNO, outgoing_utf8), G("incoming_utf8", K_YESNO, incoming_utf8),
    G("trim_text", K_YESNO, trim_text), G("validity", K_VALIDITY, validity),
    G("store_sent_pdu", K_RANGE03, store_sent_pdu),
    G("store_received_pdu", K_RANGE03, store_received_pdu),
    G("decode_unicode_text", K_YESNO, decode_unicode_text),
    G("internal_combine", K_YESNO, internal_combine),
    G("internal_combine_binary", K_YESNO_OR_GLOBAL, internal_combine_binary),
    G("filename_preview", K_INT, filename_preview),
    G("log_single_lines", K_YESNO, log_single_lines),
    G("ic_purge_hours", K_INT, ic_purge_hours), G("ic_purge_minutes", K_INT, ic_purge_minutes),
    G("ic_purge_read", K_YESNO, ic_purge_read), G("ic_purge_interval", K_INT, ic_purge_interval),
    G("ic_max_parts", K_INT, ic_max_parts),
    G("voicecall_hangup_ath", K_YESNO, voicecall_hangup_ath),
    G("language_file", K_TEXT, language_file),
    G("international_prefixes", K_PREFIXES, international_prefixes),
    G("national_prefixes", K_PREFIXES, national_prefixes),
    G("priviledged_numbers", K_PREFIXES, priviledged_numbers),
    G("status_port", K_INT, status_port), G("status_socket", K_TEXT, status_socket),
    G("modem_list", K_TEXT, modem_list),
};

static const setting_def device_defs[] = {
    D("device", K_TEXT, device), D("number", K_TEXT, number),
    D("description", K_TEXT, description), D("identity", K_TEXT, identity),
    D("incoming", K_INCOMING, incoming), D("outgoing", K_YESNO, outgoing),
    D("queues", K_QUEUES, queues), D("queue", K_QUEUES, queues),
    D("report", K_REPORT, report), D("mode", K_TEXT, mode),
    D("smsc", K_TEXT, smsc), D("smsc_pdu", K_YESNO, smsc_pdu),
    D("keep_open", K_YESNO, keep_open), D("modem_disabled", K_YESNO, modem_disabled),
    D("sending_disabled", K_YESNO, sending_disabled),
    D("pdu_from_file", K_TEXT, pdu_from_file), D("check_network", K_YESNO, check_network),
    D("read_timeout", K_SECONDS, read_timeout),
    D("report_read_timeouts", K_YESNO, report_read_timeouts),
    D("poll_faster", K_INT, poll_faster), D("read_delay", K_SECONDS, read_delay),
    D("communication_delay", K_SECONDS, communication_delay),
    D("device_open_retries", K_INT, device_open_retries),
    D("device_open_errorsleeptime", K_SECONDS, device_open_errorsleeptime),
    D("device_open_alarm_after", K_INT, device_open_alarm_after),
    D("delaytime", K_SECONDS_OR_GLOBAL, delaytime),
    D("delaytime_random_start", K_YESNO_OR_GLOBAL, delaytime_random_start),
    D("max_continuous_sending", K_INT_OR_GLOBAL, max_continuous_sending),
    D("message_limit", K_INT, message_limit),
    D("message_count_clear", K_MINUTES, message_count_clear),
    D("adminmessage_limit", K_INT, adminmessage_limit),
    D("adminmessage_count_clear", K_MINUTES, adminmessage_count_clear),
    D("admin_to", K_TEXT, admin_to), D("send_retries", K_INT, send_retries),
    D("sentsleeptime", K_SECONDS, sentsleeptime), D("verify_pdu", K_YESNO, verify_pdu),
    D("messageids", K_INT, messageids), D("reply_path", K_YESNO, reply_path),
    D("trust_spool", K_YESNO, trust_spool), D("text_is_pdu_key", K_TEXT, text_is_pdu_key),
    D("cs_convert", K_YESNO, cs_convert), D("language", K_LANGUAGE, language),
    D("language_ext", K_LANGUAGE, language_ext), D("notice_ucs2", K_INT, notice_ucs2),
    D("decode_unicode_text", K_YESNO_OR_GLOBAL, decode_unicode_text),
    D("internal_combine", K_YESNO_OR_GLOBAL, internal_combine),
    D("internal_combine_binary", K_YESNO_OR_GLOBAL, internal_combine_binary),
    D("receive_before_send", K_YESNO_OR_GLOBAL, receive_before_send),
    D("voicecall_hangup_ath", K_YESNO_OR_GLOBAL, voicecall_hangup_ath),
    D("detect_message_routing", K_YESNO, detect_message_routing),
    D("detect_unexpected_input", K_YESNO, detect_unexpected_input),
    D("check_memory_method", K_INT, check_memory_method), D("cmgl_value", K_TEXT, cmgl_value),
    D("primary_memory", K_TEXT, primary_memory), D("secondary_memory", K_TEXT, secondary_memory),
    D("secondary_memory_max", K_INT, secondary_memory_max),
    D("memory_start", K_INT, memory_start), D("ms_purge_hours", K_INT, ms_purge_hours),
    D("ms_purge_minutes", K_INT, ms_purge_minutes), D("ms_purge_read", K_YESNO, ms_purge_read),
    D("priviledged_numbers", K_PREFIXES, priviledged_numbers),
    D("keep_messages", K_YESNO, keep_messages), D("phonecalls", K_PHONECALLS, phonecalls),
    D("phonecalls_purge", K_TEXT, phonecalls_purge),
    D("phonecalls_error_max", K_INT, phonecalls_error_max),
    D("eventhandler", K_TEXT, eventhandler), D("eventhandler_ussd", K_TEXT, eventhandler_ussd),
    D("ussd_convert", K_INT, ussd_convert), D("regular_run", K_TEXT, regular_run),
    D("regular_run_post_run", K_TEXT, regular_run_post_run),
    D("regular_run_interval", K_INT, regular_run_interval),
    D("regular_run_cmdfile", K_TEXT, regular_run_cmdfile),
    D("regular_run_statfile", K_TEXT, regular_run_statfile),
    D("regular_run_logfile", K_TEXT, regular_run_logfile),
    D("regular_run_loglevel", K_LOGLEVEL, regular_run_loglevel),
    D("regular_run_keep_open", K_YESNO, regular_run_keep_open),
    D("regular_run_cmd", K_CMD_APPEND, regular_run_cmd),
    D("needs_wakeup_at", K_YESNO, needs_wakeup_at), D("start", K_STARTSTOP, start),
    D("stop", K_STARTSTOP, stop), D("startsleeptime", K_SECONDS, startsleeptime),
    D("read_identity_after_suspend", K_YESNO, read_identity_after_suspend),
    D("read_configuration_after_suspend", K_YESNO, read_configuration_after_suspend),
    D("signal_quality_ber_ignore", K_YESNO, signal_quality_ber_ignore),
    D("logfile", K_TEXT, logfile), D("loglevel", K_LOGLEVEL, loglevel),
    D("voicecall_cpas", K_YESNO, voicecall_cpas), D("voicecall_clcc", K_YESNO, voicecall_clcc),
    D("voicecall_ignore_modem_response", K_YESNO, voicecall_ignore_modem_response),
    D("voicecall_vts_list", K_YESNO, voicecall_vts_list),
    D("voicecall_vts_quotation_marks", K_YESNO, voicecall_vts_quotation_marks),
    D("baudrate", K_INT, baudrate), D("rtscts", K_YESNO, rtscts), D("pin", K_TEXT, pin),
    D("pinsleeptime", K_SECONDS, pinsleeptime), D("init", K_TEXT, init), D("init2", K_TEXT, init2),
    D("national_toa_unknown", K_YESNO, national_toa_unknown),
};
// clang-format on

#undef G
#undef D

static const setting_def *find_def(const setting_def *defs, size_t count, const char *key)
{
    for (size_t i = 0; i < count; i++)
        if (strcmp(defs[i].key, key) == 0)
            return &defs[i];
    return nullptr;
}

static int valid_baudrate(int rate)
{
    static const int rates[] = {1200,    2400,    4800,    9600,    19200,   38400,   57600,
                                115200,  230400,  460800,  500000,  576000,  921600,  1000000,
                                1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
    for (int r : rates)
        if (r == rate)
            return 1;
    return 0;
}

// Stores one value; returns an empty text or the error (without location).
// device: the modem's name for per-modem messages, null for globals.
// A list of number prefixes (or privileged numbers), NUL-separated.
static std::string store_prefixes(const setting_def &def, char *field, const char *value, const char *device)
{
    int r = parse_prefix_list(value, field, def.size, MAX_PREFIX_ENTRIES);
    int privileged = strcmp(def.key, "priviledged_numbers") == 0;
    if (r == 0 && privileged)
        return device ? std::string("Too many priviledged numbers in device ") + device + "."
                      : std::string("Too many global priviledged numbers.");
    if (r < 0 && privileged)
        return device ? std::string("Not enough space for priviledged incoming numbers "
                                    "in device ") +
                            device + "."
                      : std::string("Not enough space for global priviledged incoming "
                                    "numbers.");
    if (r == 0)
        return std::string("Too many entries in ") + def.key + " (at most " +
               std::to_string((int)MAX_PREFIX_ENTRIES) + ")";
    if (r < 0)
        return std::string("Value of ") + def.key + " is too long";
    return "";
}

// Up to four queue names, comma-separated.
static std::string store_queues(const setting_def &def, char *field, const char *value)
{
    char(*names)[32] = (char(*)[32])field;
    memset(field, 0, def.size);
    std::string text = value;
    std::vector<char> b;
    int count = 0;
    for (size_t at = 0; next_entry(text, at, b);) {
        if (!b[0])
            break;
        if (count == 4)
            return std::string("Too many queues for ") + def.key + " (at most 4)";
        if (strlen(b.data()) > 31)
            return std::string("Queue name too long in ") + def.key + ": " + b.data();
        copy_text(names[count++], 32, b.data());
    }
    return "";
}

// One more command of a list that the setting's lines build up.
static std::string store_command_append(const setting_def &def, char *field, const char *value,
                                        const char *device)
{
    // Does not fit: reported at start-up, not a configuration error.
    size_t used = 0;
    while (used < def.size && field[used])
        used += strlen(field + used) + 1;
    size_t len = strlen(value);
    if (!len)
        return "";
    if (used + len + 2 > def.size) {
        char line[600];
        snprintf(line, sizeof line, "Not enough space for %s regular_run_cmd value: %s\n",
                 device ? device : "", value);
        append_to_heap_text(&startup_error_text, line, nullptr);
        return "";
    }
    memcpy(field + used, value, len + 1);
    field[used + len + 1] = 0;
    return "";
}

// The kinds kept as text.
static std::string store_text(const setting_def &def, char *field, const char *value, const char *device)
{
    switch (def.type) {
    case K_TEXT:
        if (strlen(value) >= def.size)
            return std::string("Value of ") + def.key + " is too long (at most " +
                   std::to_string(def.size - 1) + " characters)";
        copy_text(field, def.size, value);
        return "";
    case K_STARTSTOP:
        if (strlen(value) > 98)
            return std::string("Value of ") + def.key + " is too long (at most 98 characters)";
        if (value[0])
            snprintf(field, def.size, "%s\r", value);
        else
            field[0] = 0;
        return "";
    case K_PREFIXES:
        return store_prefixes(def, field, value, device);
    case K_QUEUES:
        return store_queues(def, field, value);
    default:
        return store_command_append(def, field, value, device);
    }
}

// The numbers that a word may stand for.
static std::string store_named_number(const setting_def &def, int *number, const char *value,
                                      const std::string &bad)
{
    switch (def.type) {
    case K_LOGLEVEL: {
        int level = parse_log_level(value);
        if (level == -2)
            return bad + " (a level 0 to 7 or its name expected)";
        *number = level;
        return "";
    }
    case K_INCOMING:
        if (strcasecmp(value, "high") == 0) {
            *number = 2;
            return "";
        }
        if (strcmp(value, "2") == 0) {
            *number = 2;
            return "";
        }
        if (yes_no_check(value) < 0)
            return bad + " (yes, no or high expected)";
        *number = yes_no_check(value);
        return "";
    case K_REPORT:
        if (strncasecmp(value, "disabled", 8) == 0) {
            *number = -2;
            return "";
        }
        if (yes_no_check(value) < 0)
            return bad + " (yes, no or disabled expected)";
        *number = yes_no_check(value);
        return "";
    case K_PHONECALLS:
        if (strcasecmp(value, "clip") == 0) {
            *number = 2;
            return "";
        }
        if (parse_int(value, number))
            return "";
        if (yes_no_check(value) < 0)
            return bad + " (yes, no, clip or a number expected)";
        *number = yes_no_check(value);
        return "";
    case K_ALPHABET:
        if (strncasecmp(value, "iso", 3) == 0 || strncasecmp(value, "lat", 3) == 0 ||
            strncasecmp(value, "ans", 3) == 0) {
            *number = 0;
            return "";
        }
        if (strncasecmp(value, "utf", 3) == 0) {
            *number = 3;
            return "";
        }
        if (!parse_int(value, number) || *number < -1 || *number > 3)
            return bad + " (iso, utf8 or a code -1 to 3 expected)";
        return "";
    case K_VALIDITY: {
        int v = parse_validity(value, -1);
        if (v < 0)
            return bad + " (a validity period expected)";
        *number = v;
        return "";
    }
    case K_LANGUAGE: {
        if (!value[0] || strcmp(value, "-2") == 0) {
            *number = -2;
            return "";
        }
        int id = parse_language(value);
        if (id < 0)
            return bad + " (a national language name or id 0 to 13 expected)";
        *number = id;
        return "";
    }
    default:
        return bad;
    }
}

static std::string store_number(const setting_def &def, int *number, const char *value, const std::string &bad)
{
    switch (def.type) {
    case K_INT:
        if (!parse_int(value, number))
            return bad + " (a number expected)";
        if (strcmp(def.key, "baudrate") == 0 && !valid_baudrate(*number))
            return bad + " (not a serial line speed)";
        return "";
    case K_SECONDS:
    case K_SECONDS_OR_GLOBAL: {
        int least = def.type == K_SECONDS ? 0 : -1;
        if (!value[0] && least < 0) {
            *number = -1;
            return "";
        }
        if (!parse_int(value, number))
            return bad + " (a number expected)";
        // A negative pause would turn a sleep into a busy loop of AT commands.
        if (*number < least)
            return bad +
                   (least ? " (a time of 0 or more, or -1, expected)" : " (a time of 0 or more expected)");
        return "";
    }
    case K_INT_OR_GLOBAL:
        if (!value[0]) {
            *number = -1;
            return "";
        }
        return parse_int(value, number) ? "" : bad + " (a number expected)";
    case K_YESNO:
    case K_YESNO_OR_GLOBAL: {
        if (def.type == K_YESNO_OR_GLOBAL && (!value[0] || strcmp(value, "-1") == 0)) {
            *number = -1;
            return "";
        }
        int v = yes_no_check(value);
        if (v < 0)
            return bad + " (yes or no expected)";
        *number = v;
        return "";
    }
    case K_MINUTES:
        if (!parse_int(value, number) || *number < 0 || *number > INT_MAX / 60)
            return bad + " (minutes expected)";
        *number *= 60;
        return "";
    case K_RANGE03:
        if (!parse_int(value, number) || *number < 0 || *number > 3)
            return bad + " (0 to 3 expected)";
        return "";
    default:
        return store_named_number(def, number, value, bad);
    }
}

static std::string store_value(const setting_def &def, void *record, const char *value, const char *device)
{
    char *field = (char *)record + def.offset;
    switch (def.type) {
    case K_TEXT:
    case K_STARTSTOP:
    case K_PREFIXES:
    case K_QUEUES:
    case K_CMD_APPEND:
        return store_text(def, field, value, device);
    default:
        return store_number(def, (int *)field, value,
                            std::string("Invalid value for ") + def.key + ": \"" + value + "\"");
    }
}

// ---- The file -------------------------------------------------------------

struct config_line {
    int line;
    std::string name;
    std::string value;
};

struct config_section {
    std::string name;
    int line;
    std::vector<config_line> lines;
};

struct config_text {
    std::vector<config_line> globals;
    std::vector<config_section> sections;
};

struct error_list {
    std::vector<std::string> items;
    std::set<int> reported_lines;   // a line of [default] is read for every modem; report it once

    void add(int line, const std::string &text)
    {
        if (line > 0 && !reported_lines.insert(line).second)
            return;
        if (line > 0)
            items.push_back(std::string(config_file) + " line " + std::to_string(line) + ": " + text);
        else
            items.push_back(std::string(config_file) + ": " + text);
    }
};

// Remarks of the reader that are no errors; logged once the log is open.
struct config_note {
    int level;
    std::string text;
};
static std::vector<config_note> config_notes;

static void add_config_note(int level, const std::string &text)
{
    config_notes.push_back({level, std::string(config_file) + " " + text});
}

void log_config_notes()
{
    for (const auto &n : config_notes)
        write_log_text(n.level, 0, n.text.c_str());
    config_notes.clear();
}

// Repeated keys within one section name (or the globals): the later value holds.
static void note_repeated_keys(const std::vector<const config_line *> &lines, const std::string &where)
{
    std::map<std::string, int> first;
    for (const config_line *l : lines) {
        if (l->name == "regular_run_cmd")
            continue;   // repeated on purpose: each line adds a command
        auto seen = first.emplace(l->name, l->line);
        if (!seen.second)
            add_config_note(4, "line " + std::to_string(l->line) + ": " + l->name + " repeats line " +
                                   std::to_string(seen.first->second) + where + "; the later value holds");
    }
}

static void note_repeats(const config_text &text)
{
    std::vector<const config_line *> globals;
    for (const auto &l : text.globals)
        globals.push_back(&l);
    note_repeated_keys(globals, " (global settings)");
    std::map<std::string, int> first_section;
    for (const auto &s : text.sections) {
        auto seen = first_section.emplace(s.name, s.line);
        if (!seen.second) {
            add_config_note(4, "line " + std::to_string(s.line) + ": section [" + s.name + "] repeats line " +
                                   std::to_string(seen.first->second) + "; its settings are merged");
            continue;
        }
        std::vector<const config_line *> lines;
        for (const auto &same : text.sections)
            if (same.name == s.name)
                for (const auto &l : same.lines)
                    lines.push_back(&l);
        note_repeated_keys(lines, " in [" + s.name + "]");
    }
}

// 0 when the file cannot be opened (errors has the reason).
static int load_config_text(config_text &out, error_list &errors)
{
    config_notes.clear();
    FILE *file = sys_open_stream(config_file, "r");
    if (!file) {
        errors.add(0, std::string("Cannot open config file: ") + strerror(errno));
        return 0;
    }
    struct stat st;
    if (sys_fstat(fileno(file), &st, nullptr) == 0 && (S_ISDIR(st.st_mode) || st.st_size == 0)) {
        errors.add(0, S_ISDIR(st.st_mode) ? "The config file is a directory" : "The config file is empty");
        fclose(file);
        return 0;
    }
    static char name[256], value[CONFIG_LINE_MAX + 2];
    int line_no = 0, r;
    config_section *current = nullptr;
    while ((r = read_line(file, name, sizeof name, value, sizeof value, &line_no)) != 0) {
        if (r == 3) {
            errors.add(line_no, "Line too long (at most " + std::to_string(CONFIG_LINE_MAX) + " characters)");
        } else if (r == 4) {
            errors.add(line_no, "NUL byte in the line");
        } else if (r == -1) {
            // The SIM PIN never reaches a log, even from a mistyped line.
            int pin_line =
                strncasecmp(value, "pin", 3) == 0 && !isalnum((unsigned char)value[3]) && value[3] != '_';
            const char *shown = pin_line ? "pin (value hidden)" : value;
            errors.add(line_no, std::string("Syntax error: ") + shown);
        } else if (r == 2) {
            char *close = strchr(value, ']');
            if (!close || close[1]) {
                errors.add(line_no, std::string("Syntax error: ") + value);
                current = nullptr;
                continue;
            }
            *close = 0;
            char section_name[256];
            copy_text(section_name, sizeof section_name, value + 1);
            trim_spaces(section_name);
            out.sections.push_back({section_name, line_no, {}});
            current = &out.sections.back();
        } else if (current) {
            current->lines.push_back({line_no, name, value});
        } else {
            out.globals.push_back({line_no, name, value});
        }
    }
    fclose(file);
    note_repeats(out);
    return 1;
}

static std::string pattern_section_of(const char *device_name)
{
    std::string name = device_name;
    size_t digit = name.find_first_of("0123456789");
    if (digit != std::string::npos)
        name.resize(digit);
    return name + "*";
}

static void apply_device_section(const config_section &section, device_settings_record &dev,
                                 error_list &errors)
{
    for (const auto &l : section.lines) {
        const setting_def *def =
            find_def(device_defs, sizeof device_defs / sizeof *device_defs, l.name.c_str());
        if (!def) {
            errors.add(l.line, std::string("Unknown setting for modem ") + dev.name + ": " + l.name);
            continue;
        }
        std::string problem = store_value(*def, &dev, l.value.c_str(), dev.name);
        if (!problem.empty())
            errors.add(l.line, problem);
    }
}

// Reads the sections of one modem slot, in order default, pattern, own name.
static void apply_device_sections(const config_text &text, device_settings_record &dev, error_list &errors)
{
    std::string pattern = pattern_section_of(dev.name);
    for (const char *wanted : {"default", pattern.c_str(), (const char *)dev.name})
        for (const auto &s : text.sections)
            if (s.name == wanted)
                apply_device_section(s, dev, errors);
}

static int is_list_section(const std::string &name, const char *a, const char *b)
{
    return name == a || name == b;
}

static void read_queue_sections(const config_text &text, error_list &errors)
{
    int count = 0;
    for (const auto &s : text.sections) {
        if (!is_list_section(s.name, "queues", "queue"))
            continue;
        for (const auto &l : s.lines) {
            if (l.name.size() > 31) {
                errors.add(l.line, "Queue name too long (at most 31 characters): " + l.name);
                continue;
            }
            if (l.value.empty() || l.value.size() > 4095) {
                errors.add(l.line, "Invalid directory for queue " + l.name);
                continue;
            }
            int found = -1;
            for (int i = 0; i < count; i++)
                if (l.name == queues[i].name)
                    found = i;
            if (found < 0) {
                if (count == MAX_QUEUES) {
                    errors.add(l.line, "Too many queues (at most 4): " + l.name);
                    continue;
                }
                found = count++;
                copy_text(queues[found].name, sizeof queues[found].name, l.name.c_str());
            }
            copy_text(queues[found].directory, sizeof queues[found].directory, l.value.c_str());
        }
    }
    for (const auto &s : text.sections) {
        if (!is_list_section(s.name, "providers", "provider"))
            continue;
        for (const auto &l : s.lines) {
            int found = -1;
            for (int i = 0; i < count; i++)
                if (l.name == queues[i].name)
                    found = i;
            if (found < 0) {
                errors.add(l.line, "Provider for an unknown queue: " + l.name);
                continue;
            }
            queue_entry &q = queues[found];
            memset(q.provider, 0, sizeof q.provider);
            std::vector<char> b;
            int n = 0;
            for (size_t at = 0; next_entry(l.value, at, b);) {
                if (b[0]) {
                    if (n == MAX_PROVIDERS) {
                        errors.add(l.line, "Too many provider prefixes for queue " + l.name);
                        break;
                    }
                    if (strlen(b.data()) > 15) {
                        errors.add(l.line, std::string("Provider prefix too long: ") + b.data());
                        break;
                    }
                    copy_text(q.provider[n++], 16, b.data());
                }
            }
        }
    }
}

static void read_devices_list(const config_line &l, error_list &errors)
{
    // A later devices line replaces the earlier list.
    for (auto &d : device_settings)
        d.name[0] = 0;
    std::vector<char> b;
    int n = 0;
    for (size_t at = 0; next_entry(l.value, at, b);) {
        const char *name = b.data();
        if (name[0]) {
            if (n == MAX_DEVICES) {
                errors.add(l.line, std::string("Too many devices (at most 4): ") + name);
                return;
            }
            if (!strcasecmp(name, "default") || !strcasecmp(name, "modemname") ||
                !strcasecmp(name, "communicate")) {
                errors.add(l.line, std::string("Invalid device name: ") + name);
            } else if (strlen(name) > 31) {
                errors.add(l.line, std::string("Device name too long (at most 31 characters): ") + name);
            } else if (strpbrk(name, "/*[] \t")) {
                errors.add(l.line, std::string("Invalid character in device name: ") + name);
            } else {
                for (int i = 0; i < n; i++)
                    if (strcmp(device_settings[i].name, name) == 0) {
                        errors.add(l.line, std::string("Device listed twice: ") + name);
                        name = nullptr;
                        break;
                    }
                if (name)
                    copy_text(device_settings[n++].name, 32, name);
            }
        }
    }
}

static int section_is_known(const std::string &name)
{
    if (name == "default" || name == "queues" || name == "queue" || name == "providers" || name == "provider")
        return 1;
    for (auto &d : device_settings)
        if (d.name[0] && (name == d.name || name == pattern_section_of(d.name)))
            return 1;
    return 0;
}

int read_config()
{
    error_list errors;
    config_text text;
    if (load_config_text(text, errors)) {
        for (const auto &l : text.globals) {
            if (l.name == "devices") {
                read_devices_list(l, errors);
                continue;
            }
            const setting_def *def =
                find_def(global_defs, sizeof global_defs / sizeof *global_defs, l.name.c_str());
            if (!def) {
                errors.add(l.line, "Unknown global setting: " + l.name);
                continue;
            }
            std::string problem = store_value(*def, &global_settings, l.value.c_str(), nullptr);
            if (!problem.empty())
                errors.add(l.line, problem);
        }
        // A generated file may keep the section of a modem that is not plugged in.
        for (const auto &s : text.sections)
            if (!section_is_known(s.name))
                add_config_note(6, "line " + std::to_string(s.line) + ": section [" + s.name +
                                       "] names no listed device; ignored");
        read_queue_sections(text, errors);
        for (auto &d : device_settings) {
            if (!d.name[0])
                continue;
            char name[32];
            copy_text(name, sizeof name, d.name);
            set_device_defaults(d);
            copy_text(d.name, sizeof d.name, name);
            apply_device_sections(text, d, errors);
        }
        if (global_settings.status_port < 0 || global_settings.status_port > 65535)
            errors.add(0, "Invalid value for status_port: " + std::to_string(global_settings.status_port));
    }

    if (!global_settings.logtime_format[0]) {
        snprintf(global_settings.logtime_format, sizeof global_settings.logtime_format, "%s%s",
                 "%Y-%m-%d %H:%M:%S",
                 global_settings.logtime_us   ? ".timeus"
                 : global_settings.logtime_ms ? ".timems"
                                              : "");
    }
    for (const auto &e : errors.items)
        fprintf(stderr, "%s\n", e.c_str());
    if (!errors.items.empty()) {
        fprintf(stderr, "There was %zu error%s while reading the config file %s.\n", errors.items.size(),
                errors.items.size() == 1 ? "" : "s", config_file);
        return 0;
    }
    return 1;
}

int reread_device_config()
{
    if (!in_modem_handler())
        return 0;
    device_settings_record &dev = device_settings[process_id];
    char name[32];
    copy_text(name, sizeof name, dev.name);
    set_device_defaults(dev);
    copy_text(dev.name, sizeof dev.name, name);

    error_list errors;
    config_text text;
    if (!load_config_text(text, errors)) {
        write_log(3, 1, "Cannot read configuration: %s", config_file);
        return 1;
    }
    apply_device_sections(text, dev, errors);
    config_notes.clear();   // the start has logged them
    if (!errors.items.empty()) {
        write_log(3, 1, "There was %i error%s while reading the config file:", (int)errors.items.size(),
                  errors.items.size() == 1 ? "" : "s");
        for (const auto &e : errors.items)
            write_log(3, 1, "- %s", e.c_str());
    }
    int count = (int)errors.items.size() + check_device_settings(dev);
    if (count == 0) {
        char why[600];
        if (!device_port_opens(dev, why, sizeof why)) {
            write_log(3, 1, "Device setting wrong: %s", why);
            count++;
        }
    }
    return count;
}
