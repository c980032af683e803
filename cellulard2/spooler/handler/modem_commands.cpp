// Modem commands and USSD requests of the regular run.
#include "spooler/handler/modem_commands.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>
#include <vector>

#include "coding/charset.h"
#include "coding/pdu.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "modem/modem.h"
#include "spooler/hooks/hooks.h"

namespace {

enum { ANSWER_SIZE = 1024, LOG_LINE_MAX = 1023 };

// Hex pairs as bytes (a last single digit ignored); -1 when a pair is not hex.
int hex_bytes(const std::string &hex, std::string &bytes)
{
    bytes.clear();
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        int high = hex_digit_value(hex[i]), low = hex_digit_value(hex[i + 1]);
        if (high < 0 || low < 0)
            return -1;
        bytes += (char)(high * 16 + low);
    }
    return (int)bytes.size();
}

// The command with control characters shown, for the refusal line.
std::string visible_command(const char *command)
{
    std::string out;
    for (const char *p = command; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == 0x1A)
            out += "^Z";
        else
            out += (char)c;
    }
    return out;
}

// Appends one line with a single write, so lines of two writers never mix.
// Up to `attempts` opens, a short random pause between them; 0 with errno set.
int append_line(const char *path, const std::string &line, int attempts)
{
    int err = 0;
    for (int i = 0; i < attempts; i++) {
        if (i > 0)
            sys_nap_usec(9 + random_number(991));
        unique_fd fd(sys_open_append_own(path, 0640));
        if (!fd) {
            err = errno;
            continue;
        }
        if (sys_write_full(fd.get(), line.data(), line.size()) != 0) {
            err = errno;
            return errno = err, 0;
        }
        return 1;
    }
    errno = err;
    return 0;
}

std::string command_line_text(const char *stamp, int level, const char *name, const char *command,
                              const char *answer)
{
    char line[LOG_LINE_MAX + 1];
    int n = snprintf(line, sizeof line, "%s,%i, %s: CMD: %s: %s\n", stamp, level, name, command, answer);
    // A cut line still ends its line, so the next one does not run into it.
    if (n >= (int)sizeof line)
        line[sizeof line - 2] = '\n';
    return line;
}

// Sends the USSD answer to the handler and lets it rewrite the answer.
void run_ussd_handler(const char *command, char *answer, int size)
{
    device_settings_record &dev = current_device();
    char cscs[41];
    modem_exchange("AT+CSCS?\r", cscs, sizeof cscs, TIMEOUT_DEFAULT, OK_OR_ERROR);
    char charset[41];
    ussd_charset_word(cscs, charset, sizeof charset);

    std::string pattern = std::string(temp_dir) + "/quorad.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    unique_fd fd(sys_mkstemp(name.data()));
    if (!fd) {
        write_log(3, 0, "Cannot create a file for the USSD eventhandler in %s: %s", temp_dir,
                  strerror(errno));
        return;
    }
    std::string content = std::string(answer) + "\n";
    int written = sys_write_full(fd.get(), content.data(), content.size()) == 0;
    fd.reset();
    if (!written) {
        write_log(3, 0, "Cannot write %s: %s", name.data(), sys_error());
        sys_unlink_quietly(name.data());
        return;
    }

    std::string line = ussd_handler_command(dev.eventhandler_ussd, name.data(), dev.name, charset, command);
    if (line.empty()) {
        write_log(3, 0, "Buffer too small for execute USSD eventhadler for %s", dev.name);
    } else {
        run_hook_with_alert(line.c_str(), "eventhandler");
        // The handler may have put anything in the file's place.
        unique_file f(sys_open_stream_checked(name.data()));
        char first[1024];
        if (f && fgets(first, sizeof first, f.get())) {
            remove_control_chars(first);
            copy_text(answer, (size_t)size, first);
        }
    }
    sys_unlink_quietly(name.data());
}

}   // namespace

void flatten_answer(char *answer)
{
    char *out = answer;
    for (const char *in = answer; *in; in++) {
        char c = (*in == '\r' || *in == '\n') ? ' ' : *in;
        if (c == ' ' && out > answer && out[-1] == ' ')
            continue;
        *out++ = c;
    }
    *out = 0;
    if (answer[0] == ' ')
        copy_overlapping(answer, answer + 1);
    size_t n = strlen(answer);
    while (n > 0 && answer[n - 1] == ' ')
        answer[--n] = 0;
}

int decode_ussd_text(const char *answer, int convert, char *out, size_t size)
{
    out[0] = 0;
    const char *cusd = strstr(answer, "+CUSD:");
    if (!cusd)
        return 0;
    const char *open = strchr(cusd, '"');
    const char *close = open ? strchr(open + 1, '"') : nullptr;
    if (!close)
        return 0;
    std::string quoted(open + 1, (size_t)(close - open - 1));
    std::string text = quoted;
    std::string bytes;
    // A text that is not hex is kept as it stands (the modem decoded it already).
    if (convert == 1 && hex_bytes(quoted, bytes) >= 0) {
        std::vector<char> buffer(bytes.size() * 2 + 4, 0);
        memcpy(buffer.data(), bytes.data(), bytes.size());
        int length = ucs2_to_utf8(buffer.data(), (int)bytes.size(), (int)buffer.size());
        text.assign(buffer.data(), length > 0 ? (size_t)length : 0);
    } else if (convert == 2) {
        std::vector<char> buffer(quoted.size() * 4 + 16, 0);
        int length =
            decode_gsm7_hex(quoted.c_str(), buffer.data(), (int)buffer.size(), global_settings.incoming_utf8);
        text.assign(buffer.data(), length > 0 ? strnlen(buffer.data(), (size_t)length) : 0);
    } else if (convert == 4 && hex_bytes(quoted, bytes) >= 0) {
        text = bytes.c_str();
    }
    copy_text(out, size, text.c_str());
    remove_control_chars(out);
    return 1;
}

void ussd_charset_word(const char *answer, char *out, size_t size)
{
    char text[64];
    copy_text(text, sizeof text, answer);
    trim_spaces(text);
    remove_control_chars(text);
    const char *open = strchr(text, '"');
    std::string word;
    if (open) {
        const char *close = strchr(open + 1, '"');
        word.assign(open + 1, close ? (size_t)(close - open - 1) : strlen(open + 1));
    }
    // Only a plain name reaches the handler's command line.
    if (word.empty() ||
        word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") !=
            std::string::npos)
        word = "ERROR";
    copy_text(out, size, word.c_str());
}

int cmd_to_modem(const char *command, int count)
{
    if (!command || !command[0])
        return 1;
    device_settings_record &dev = current_device();
    // A line end would start a second command, Ctrl-Z would end a PDU.
    if (strpbrk(command, "\r\n\x1a")) {
        write_log(3, 0, "Modem command refused, it holds a line end or Ctrl-Z: %s",
                  visible_command(command).c_str());
        return 1;
    }
    if (dev.modem_disabled) {
        write_log(7, 0, "cmd_to_modem: %s", command);
        return 1;
    }
    if (!ensure_modem_open())
        return 0;

    if (count == 1 && dev.needs_wakeup_at) {
        modem_exchange("AT\r", nullptr, 0, TIMEOUT_DEFAULT, nullptr);
        sleep_until_usec(time_usec() + 100000);
        char discard[ANSWER_SIZE];
        discard[0] = 0;
        read_until_timeout(discard, sizeof discard, 2);
    }

    char answer[ANSWER_SIZE];
    answer[0] = 0;
    int ussd = 0;
    answer_outcome outcome;
    if (strncasecmp(command, "AT+CUSD", 7) == 0 && strlen(command) >= 10) {
        std::string sent = std::string(command) + "\r";
        outcome = modem_exchange(sent.c_str(), answer, sizeof answer, TIMEOUT_CUSD, "(\\+CUSD:.*\",)|(ERROR)")
                      .outcome;
        ussd = 1;
    } else if (command[0] == '[' && strchr(command, ']')) {
        const char *close = strchr(command, ']');
        std::string pattern(command + 1, (size_t)(close - command - 1));
        std::string sent = std::string(close + 1) + "\r";
        timeout_class timeout = strstr(close + 1, "+CUSD") ? TIMEOUT_CUSD : TIMEOUT_CMD;
        outcome = modem_exchange(sent.c_str(), answer, sizeof answer, timeout, pattern.c_str()).outcome;
        ussd = strstr(answer, "+CUSD:") != nullptr;
    } else {
        std::string sent = std::string(command) + "\r";
        outcome = modem_exchange(sent.c_str(), answer, sizeof answer, TIMEOUT_CMD, OK_OR_ERROR).outcome;
    }
    if (!answer[0])
        return 1;

    char stamp[81];
    make_datetime_string(stamp, sizeof stamp, nullptr, nullptr, global_settings.logtime_format);
    flatten_answer(answer);

    if (ussd && dev.ussd_convert > 0) {
        char decoded[ANSWER_SIZE];
        if (decode_ussd_text(answer, dev.ussd_convert, decoded, sizeof decoded) &&
            strlen(answer) + strlen(decoded) < 1020) {
            strcat(answer, " // ");
            strcat(answer, decoded);
        }
    }
    if (ussd && dev.eventhandler_ussd[0])
        run_ussd_handler(command, answer, sizeof answer);

    // Secrets (PIN, PUK) stay out of the log and statistics files.
    char shown[ANSWER_SIZE];
    mask_command_for_log(command, shown, sizeof shown);

    if (dev.regular_run_logfile[0]) {
        std::string line = command_line_text(stamp, dev.regular_run_loglevel, dev.name, shown, answer);
        if (!append_line(dev.regular_run_logfile, line, 3))
            write_log(3, 0, "Cannot open %s. %s", dev.regular_run_logfile, strerror(errno));
    } else {
        write_log(dev.regular_run_loglevel, 0, "CMD: %s: %s", shown, answer);
    }

    if (strcasecmp(command, "AT+CSQ") == 0)
        explain_signal_quality(dev.regular_run_loglevel, 0, outcome, answer, dev.signal_quality_ber_ignore);

    if (dev.regular_run_statfile[0]) {
        std::string line = command_line_text(stamp, 5, dev.name, shown, answer);
        if (!append_line(dev.regular_run_statfile, line, 1))
            write_log(3, 0, "Cannot open %s. %s", dev.regular_run_statfile, strerror(errno));
    }
    return 1;
}
