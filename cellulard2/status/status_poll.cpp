#include "status/status_poll.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/text.h"
#include "modem/modem.h"

namespace {

struct answer_field {
    std::string text;
    bool quoted;
};

// Comma-separated fields after the colon of one answer line; quotes removed.
std::vector<answer_field> split_fields(const std::string &rest)
{
    std::vector<answer_field> fields;
    answer_field current{"", false};
    bool in_quotes = false;
    auto finish = [&] {
        // Blanks around an unquoted value are layout, inside it they are text ("SIM PIN").
        if (!current.quoted) {
            size_t end = current.text.find_last_not_of(" \t");
            current.text.erase(end == std::string::npos ? 0 : end + 1);
        }
        fields.push_back(current);
        current = answer_field{"", false};
    };
    for (char c : rest) {
        if (c == '"') {
            in_quotes = !in_quotes;
            current.quoted = true;
        } else if (c == ',' && !in_quotes) {
            finish();
        } else if (in_quotes || !((c == ' ' || c == '\t') && (current.text.empty() || current.quoted))) {
            current.text += c;
        }
    }
    finish();
    return fields;
}

// Field lists of every line that starts with prefix (such as "+CSQ:"), in order.
std::vector<std::vector<answer_field>> answer_lines(const char *answer, const char *prefix)
{
    std::vector<std::vector<answer_field>> lines;
    size_t prefix_length = strlen(prefix);
    const char *p = answer;
    while (*p) {
        const char *end = p + strcspn(p, "\r\n");
        const char *start = p;
        while (start < end && (*start == ' ' || *start == '\t'))
            start++;
        if (static_cast<size_t>(end - start) >= prefix_length && strncmp(start, prefix, prefix_length) == 0)
            lines.push_back(split_fields(std::string(start + prefix_length, end)));
        p = *end ? end + 1 : end;
    }
    return lines;
}

bool all_digits(const std::string &text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// A whole decimal integer, optionally signed.
bool parse_int(const std::string &text, int *value)
{
    size_t start = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (!all_digits(text.substr(start)) || text.size() > 9)
        return false;
    *value = atoi(text.c_str());
    return true;
}

// Number after "+CME ERROR:", -1 when the answer has none.
int cme_error_code(const char *answer)
{
    const char *p = strstr(answer, "+CME ERROR:");
    if (!p)
        return -1;
    p += strlen("+CME ERROR:");
    while (*p == ' ')
        p++;
    if (!isdigit(static_cast<unsigned char>(*p)))
        return -1;
    return atoi(p);
}

}   // namespace

void parse_imei(const char *answer, char *imei, size_t size)
{
    imei[0] = 0;
    const char *p = answer;
    while (*p) {
        const char *end = p + strcspn(p, "\r\n");
        std::string line(p, end);
        if (line.compare(0, 6, "+CGSN:") == 0)
            line.erase(0, 6);
        std::string digits;
        for (char c : line)
            if (c != ' ' && c != '"' && c != '\t')
                digits += c;
        if (all_digits(digits) && digits.size() >= 14 && digits.size() <= 17) {
            copy_text(imei, size, digits.c_str());
            return;
        }
        p = *end ? end + 1 : end;
    }
}

int parse_rssi(const char *answer)
{
    auto lines = answer_lines(answer, "+CSQ:");
    int n;
    if (lines.empty() || !parse_int(lines.back()[0].text, &n))
        return status_unknown;
    if (n >= 0 && n <= 31)
        return -113 + 2 * n;
    if (n >= 100 && n <= 191)
        return -216 + n;
    return status_unknown;
}

int parse_registration(const char *answer, const char *prefix)
{
    // The solicited form is "<n>,<stat>[,...]"; unsolicited lines start with
    // <stat> and a quoted area code, or hold <stat> alone.
    auto lines = answer_lines(answer, prefix);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        int n, stat;
        if (it->size() >= 2 && !(*it)[0].quoted && !(*it)[1].quoted && parse_int((*it)[0].text, &n) &&
            parse_int((*it)[1].text, &stat) && stat >= 0 && stat <= 255)
            return stat;
    }
    return status_unknown;
}

void parse_operator(const char *answer, char *name, size_t size, int *act)
{
    name[0] = 0;
    *act = -1;
    auto lines = answer_lines(answer, "+COPS:");
    if (lines.empty())
        return;
    const auto &f = lines.back();
    int format = -1;
    // Long name as asked for; a short one from a modem that kept its format will do.
    if (f.size() >= 3 && parse_int(f[1].text, &format) && (format == 0 || format == 1))
        copy_text(name, size, f[2].text.c_str());
    int value;
    if (f.size() >= 4 && parse_int(f[3].text, &value) && value >= 0)
        *act = value;
}

int parse_attach(const char *answer)
{
    auto lines = answer_lines(answer, "+CGATT:");
    int state;
    if (lines.empty() || !parse_int(lines.back()[0].text, &state) || (state != 0 && state != 1))
        return status_unknown;
    return state;
}

void parse_sim_status(const char *answer, char *status, size_t size)
{
    status[0] = 0;
    auto lines = answer_lines(answer, "+CPIN:");
    if (!lines.empty() && !lines.back()[0].text.empty()) {
        copy_text(status, size, lines.back()[0].text.c_str());
        return;
    }
    static const struct {
        int code;
        const char *text;
    } sim_errors[] = {
        {10, "NOT INSERTED"}, {11, "SIM PIN"},  {12, "SIM PUK"},
        {13, "SIM FAILURE"},  {14, "SIM BUSY"}, {15, "SIM WRONG"},
    };
    // The poll's answers come through put_command, which hands back only a length:
    // the outcome is read from the answer's lines.
    if (final_outcome(answer) != ANSWER_ERROR)
        return;
    int code = cme_error_code(answer);
    for (const auto &e : sim_errors)
        if (e.code == code) {
            copy_text(status, size, e.text);
            return;
        }
    copy_text(status, size, strcasestr(answer, "not inserted") ? "NOT INSERTED" : "ERROR");
}

void parse_network_info(const char *answer, cellular_status_entry &entry)
{
    entry.net_type[0] = 0;
    entry.band[0] = 0;
    auto lines = answer_lines(answer, "+QNWINFO:");
    // "No Service" is one unquoted word; a served answer has four fields.
    if (lines.empty() || lines.back().size() < 3 || !lines.back()[0].quoted)
        return;
    const auto &f = lines.back();
    copy_text(entry.net_type, sizeof entry.net_type, f[0].text.c_str());
    if (all_digits(f[1].text) && f[1].text.size() >= 5 && f[1].text.size() < sizeof entry.plmn_code)
        copy_text(entry.plmn_code, sizeof entry.plmn_code, f[1].text.c_str());
    copy_text(entry.band, sizeof entry.band, f[2].text.c_str());
}

int parse_temperature(const char *answer)
{
    // Either "+QTEMP: a,b,c" or one "+QTEMP:"name","value"" line per sensor;
    // sensors that are not fitted report values far outside this range.
    int hottest = status_unknown;
    for (const auto &fields : answer_lines(answer, "+QTEMP:"))
        for (const auto &f : fields) {
            int value;
            if (parse_int(f.text, &value) && value >= -60 && value <= 150 && value > hottest)
                hottest = value;
        }
    return hottest;
}

const char *access_technology_text(int act)
{
    switch (act) {
    case 0:
    case 1:
    case 3: return "GSM";
    case 2:
    case 4:
    case 5:
    case 6: return "WCDMA";
    case 7: return "LTE";
    case 8: return "CAT-M";
    case 9: return "NB-IoT";
    case 13: return "NR5G";
    default: return "";
    }
}

int poll_modem_status(cellular_status_entry &entry, status_command_function send)
{
    if (!send)
        send = put_command;
    enum {
        Q_IMEI,
        Q_SIM,
        Q_SIGNAL,
        Q_CREG,
        Q_CEREG,
        Q_COPS_FORMAT,
        Q_COPS,
        Q_ATTACH,
        Q_NETWORK,
        Q_TEMPERATURE
    };
    static const char *const commands[] = {
        "AT+CGSN\r",     "AT+CPIN?\r", "AT+CSQ\r",    "AT+CREG?\r",   "AT+CEREG?\r",
        "AT+COPS=3,0\r", "AT+COPS?\r", "AT+CGATT?\r", "AT+QNWINFO\r", "AT+QTEMP\r",
    };
    int creg = status_unknown, cereg = status_unknown, act = -1, answered = 0;
    char answer[2048];
    for (int q = 0; q < static_cast<int>(sizeof commands / sizeof commands[0]); q++) {
        answer[0] = 0;
        int result = send(commands[q], answer, sizeof answer, "cmd", OK_OR_ERROR);
        if (result <= 0) {
            // Not written, or not answered in time: the rest would only wait as long again.
            write_log(6, 0, "Status poll stopped at %.*s: %s", static_cast<int>(strlen(commands[q]) - 1),
                      commands[q], result == 0 ? "command not written" : "no answer");
            break;
        }
        answered++;
        switch (q) {
        case Q_IMEI: parse_imei(answer, entry.imei, sizeof entry.imei); break;
        case Q_SIM: parse_sim_status(answer, entry.sim_status, sizeof entry.sim_status); break;
        case Q_SIGNAL: entry.rssi = parse_rssi(answer); break;
        case Q_CREG: creg = parse_registration(answer, "+CREG:"); break;
        case Q_CEREG: cereg = parse_registration(answer, "+CEREG:"); break;
        case Q_COPS_FORMAT: break;
        case Q_COPS:
            parse_operator(answer, entry.plmn_description, sizeof entry.plmn_description, &act);
            break;
        case Q_ATTACH: entry.data_connectivity = parse_attach(answer) == 1; break;
        case Q_NETWORK: parse_network_info(answer, entry); break;
        case Q_TEMPERATURE: entry.temperature = parse_temperature(answer); break;
        }
    }
    // A modem on an LTE-only or Cat-M network may be registered for EPS alone.
    int code = creg;
    if (!registration_is_registered(creg) && (registration_is_registered(cereg) || creg == status_unknown))
        code = cereg;
    entry.registration_code = code;
    copy_text(entry.registration, sizeof entry.registration,
              code == status_unknown ? "" : registration_text(code));
    entry.roaming = registration_is_roaming(code);
    if (!entry.net_type[0] && registration_is_registered(code))
        copy_text(entry.net_type, sizeof entry.net_type, access_technology_text(act));
    return answered;
}
