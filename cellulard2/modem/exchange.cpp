// One AT exchange: write the command, read the answer until the expected
// answer matches or the modem has been silent for the class's time-out, and
// take the unsolicited output found on the way.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <string>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "modem/modem.h"
#include "modem/port.h"
#include "modem/unsolicited.h"

int modem_handle = -1;
char *saved_routed_messages = nullptr;
int64_t last_command_time = 0;

namespace {

struct timeout_entry {
    const char *name;
    int multiplier;
};

// In the order of timeout_class.
const timeout_entry timeout_table[TIMEOUT_CLASSES] = {
    {"askpin", 2}, {"atd", 24}, {"ath", 1},     {"clcc", 24}, {"cmd", 1},   {"cmgd", 1},
    {"cmgl", 12},  {"cmgr", 1}, {"cmgs", 2},    {"cpas", 24}, {"cpbr", 1},  {"cpbw", 1},
    {"cpms", 1},   {"cusd", 3}, {"default", 1}, {"pdu", 12},  {"start", 2}, {"stop", 2},
};

// Compiled expected-answer patterns; the callers use a handful of fixed ones.
struct pattern_entry {
    std::string text;
    regex_t compiled;
    bool valid;
};
pattern_entry pattern_cache[16];
int pattern_count = 0;
int pattern_next = 0;

const regex_t *compiled_pattern(const char *pattern)
{
    for (int i = 0; i < pattern_count; i++)
        if (pattern_cache[i].text == pattern)
            return pattern_cache[i].valid ? &pattern_cache[i].compiled : nullptr;
    pattern_entry &slot = pattern_cache[pattern_next];
    if (pattern_next < pattern_count && slot.valid)
        regfree(&slot.compiled);
    slot.text = pattern;
    slot.valid = regcomp(&slot.compiled, pattern, REG_EXTENDED | REG_NOSUB) == 0;
    if (!slot.valid)
        write_log(3, 1, "Invalid expected answer pattern: %s", pattern);
    if (pattern_count < 16)
        pattern_count++;
    pattern_next = (pattern_next + 1) % 16;
    return slot.valid ? &slot.compiled : nullptr;
}

int count_char(const char *text, char c)
{
    int n = 0;
    for (; *text; text++)
        n += *text == c;
    return n;
}

int answer_complete(const char *answer, const regex_t *pattern)
{
    if (routed_output_incomplete(answer))
        return 0;
    if (pattern && regexec(pattern, answer, 0, nullptr, 0) == 0)
        return 1;
    const char *cpms = strstr(answer, "+CPMS:");
    return cpms && count_char(cpms, ',') >= 8;
}

// Text for the log: line breaks as blanks (or kept), other control bytes as '.'.
std::string loggable(const char *text, bool single_line)
{
    std::string out;
    for (const char *p = text; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\r' || c == '\n') {
            if (!single_line)
                out += static_cast<char>(c);
            else if (out.empty() || out.back() != ' ')
                out += ' ';
        } else if (c == 0x1A)
            out += "^Z";
        else if (c < 0x20 || c == 0x7F)
            out += '.';
        else
            out += static_cast<char>(c);
    }
    size_t end = out.find_last_not_of(" \r\n");
    out.erase(end == std::string::npos ? 0 : end + 1);
    size_t start = out.find_first_not_of(" \r\n");
    out.erase(0, start == std::string::npos ? out.size() : start);
    return out;
}

// Output kept for the next answer while unexpected input is not detected.
std::string carried_input;

// The last command that carried a secret, as sent and as logged: the modem's
// echo repeats it, also in output that arrives late.
std::string secret_sent, secret_shown;

std::string hide_secret_echo(std::string text)
{
    if (secret_sent.empty())
        return text;
    for (size_t at = text.find(secret_sent); at != std::string::npos;
         at = text.find(secret_sent, at + secret_shown.size()))
        text.replace(at, secret_sent.size(), secret_shown);
    return text;
}

void port_lost(const char *why)
{
    if (modem_handle < 0)
        return;
    forget_carried_input();
    log_alarm(3, "Lost the connection to the modem %s (%s); it is opened again for the next command.",
              current_device().device, why);
    (void)sys_close(modem_handle);   // the connection is lost already
    modem_handle = -1;
}

void pause_ms(int ms)
{
    sys_nap_usec((long long)ms * 1000);
}

// Appends raw input to text (NUL bytes dropped); returns the new length.
int append_input(char *text, int len, int size, const char *data, long n)
{
    for (long i = 0; i < n && len < size - 1; i++)
        if (data[i] != '\0')
            text[len++] = data[i];
    text[len] = '\0';
    return len;
}

// Appends what port_wait_readable reported (ready) to text, as far as it fits;
// the bytes read, or -1 when the line is gone (logged with why).
long read_ready_input(char *text, int &len, int size, int ready, const char *why)
{
    char chunk[1024];
    long n = ready == 1
                 ? port_read_available(modem_handle, chunk, std::min<size_t>(sizeof chunk, size - 1 - len))
                 : -1;
    if (n < 0) {
        port_lost(why);
        return -1;
    }
    len = append_input(text, len, size, chunk, n);
    return n;
}

int current_line_start(const char *text, int len)
{
    int start = len;
    while (start > 0 && text[start - 1] != '\r' && text[start - 1] != '\n')
        start--;
    return start;
}

// The end of a text that its buffer cut: the routed message still arriving
// (with lines, else the unfinished last line) waits here for the next read,
// which completes it. No routed message is longer than the bound.
std::string cut_rest;
enum { CUT_REST_MAX = 1024 };

void keep_cut_rest(char *text, bool lines)
{
    const char *rest = routed_output_incomplete(text);
    if (!rest && lines)
        rest = text + current_line_start(text, static_cast<int>(strlen(text)));
    if (rest && strlen(rest) <= CUT_REST_MAX) {
        cut_rest = rest;
        text[rest - text] = '\0';
    }
}

// Starts text with what a cut left; its length.
int take_cut_rest(char *text, int size)
{
    int len = append_input(text, 0, size, cut_rest.data(), static_cast<long>(cut_rest.size()));
    cut_rest.clear();
    return len;
}

// One buffer of output that arrived between exchanges; cut: the buffer ended it.
void take_pending_text(char *pending, bool cut)
{
    take_routed_messages(pending);
    if (cut)
        keep_cut_rest(pending, true);
    handle_caller_identification(pending);
    if (line_is_blank(pending))
        return;
    if (unexpected_detection_on()) {
        write_log(6, 0, "Unexpected input: %s", hide_secret_echo(loggable(pending, true)).c_str());
        return;
    }
    // Detection off (a voice call): earlier output, such as NO CARRIER, is part of the next answer.
    carried_input += pending;
}

// Output that arrived between exchanges (unsolicited lines, or a late answer to
// a command that timed out) must not be taken as the answer to the next command.
// The port is polled before it is read: an idle line costs one call, and a hung-up
// tty still shows, as a hang-up or as readable with nothing to read.
void take_pending_input()
{
    char pending[4096];
    const int size = static_cast<int>(sizeof pending);
    int len = take_cut_rest(pending, size);
    int wait_ms = 0;
    bool cut = true;   // the rounds ran out while output was still coming
    for (int rounds = 0; rounds < 64; rounds++) {
        if (len >= size - 1) {
            // A full buffer is taken as it stands; a message it cut is completed from the next.
            take_pending_text(pending, true);
            len = take_cut_rest(pending, size);
        }
        int ready = port_wait_readable(modem_handle, wait_ms);
        if (ready == -2 && wait_ms == 0)
            continue;
        char chunk[1024];
        size_t room = std::min(sizeof chunk, static_cast<size_t>(size - 1 - len));
        long n = ready == 1 ? port_read_available(modem_handle, chunk, room) : ready == -1 ? -1 : 0;
        if (n < 0) {
            port_lost("end of input");
            cut = false;
            break;
        }
        if (n == 0) {
            // A routed message that is still arriving gets a moment to finish.
            if (wait_ms == 0 && ready == 0 && routed_output_incomplete(pending)) {
                wait_ms = 1000;
                continue;
            }
            cut = false;
            break;
        }
        wait_ms = 0;
        len = append_input(pending, len, size, chunk, n);
    }
    if (len)
        take_pending_text(pending, cut);
}

// The last line of the answer is a final result code. Only a line of its own
// counts: a phonebook name such as "COOK" in an information line holds "OK".
int ends_in_final_result(const char *answer, int len)
{
    int end = len;
    while (end > 0 && (answer[end - 1] == '\r' || answer[end - 1] == '\n' || answer[end - 1] == ' '))
        end--;
    int start = end;
    while (start > 0 && answer[start - 1] != '\r' && answer[start - 1] != '\n')
        start--;
    std::string line(answer + start, static_cast<size_t>(end - start));
    static const char *finals[] = {"OK", "ERROR", "NO CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE"};
    for (const char *final : finals)
        if (line == final)
            return 1;
    return line.rfind("+CME ERROR", 0) == 0 || line.rfind("+CMS ERROR", 0) == 0;
}

int answer_settled(const char *answer, int len)
{
    if (len >= 2 && strcmp(answer + len - 2, "> ") == 0)
        return 1;
    return len > 0 && answer[len - 1] == '\n' && ends_in_final_result(answer, len);
}

// A pattern may match before the modem's final result code ("+CPIN: READY"
// before its "OK") or inside the last line: what follows at once belongs to
// this answer too.
int settle_answer(char *answer, int len, int size)
{
    const int grace_ms = 100;
    while (!answer_settled(answer, len) && len < size - 1 && modem_handle >= 0 && !stop_due()) {
        if (port_wait_readable(modem_handle, grace_ms) != 1)
            break;
        char chunk[1024];
        long n = port_read_available(modem_handle, chunk, std::min<size_t>(sizeof chunk, size - 1 - len));
        if (n <= 0)
            break;
        len = append_input(answer, len, size, chunk, n);
    }
    return len;
}

// No answer line of a modem is longer: a longer one is junk, dropped to its end.
enum { LONGEST_ANSWER_LINE = 8192 };
long discarded_bytes = 0;

// 1: the line still arriving is longer than any answer line; 2: it fills
// most of a full buffer (its head stays, as a cut answer); 0: neither. A
// routed message's line is never cut off: the next read completes it.
int overlong_line(const char *answer, int len, int size)
{
    int line = len - current_line_start(answer, len);
    if (line > LONGEST_ANSWER_LINE)
        return 1;
    return len >= size - 1 && line > (size - 1) / 2 && !routed_output_incomplete(answer) ? 2 : 0;
}

// Drops the rest of an overlong line up to its end, within one read time-out.
// Without keep_head the line leaves the answer and what follows it is kept.
// The new length; gave_up when no line end came in time. Inline, as
// send_command: GCC keeps a function with a large buffer out of a caller with
// a small frame, and the exchange's steps out of line cost 400 bytes of code.
[[gnu::always_inline]] inline int discard_overlong_line(char *answer, int len, int size, bool keep_head,
                                                        bool *gave_up)
{
    long dropped = 0;
    if (!keep_head) {
        int start = current_line_start(answer, len);
        dropped = len - start;
        answer[start] = '\0';
        len = start;
    }
    *gave_up = true;
    int64_t deadline = time_usec() + read_timeout_seconds(TIMEOUT_DEFAULT) * 1000000LL;
    char chunk[4096];
    while (modem_handle >= 0 && !stop_due()) {
        int64_t left_ms = (deadline - time_usec()) / 1000;
        if (left_ms <= 0)
            break;
        int ready = port_wait_readable(modem_handle, static_cast<int>(std::min<int64_t>(left_ms, 200)));
        if (ready == 0 || ready == -2)
            continue;
        long n = ready == 1 ? port_read_available(modem_handle, chunk, sizeof chunk) : -1;
        if (n < 0) {
            port_lost("hang-up while reading the answer");
            break;
        }
        const char *eol = nullptr;
        for (long i = 0; i < n && !eol; i++)
            if (chunk[i] == '\r' || chunk[i] == '\n')
                eol = chunk + i;
        if (!eol) {
            dropped += n;
            continue;
        }
        dropped += eol - chunk;
        if (!keep_head)
            len = append_input(answer, len, size, eol, static_cast<long>(chunk + n - eol));
        *gave_up = false;
        break;
    }
    discarded_bytes += dropped;
    write_log(4, 1, "Dropped %ld bytes of modem output %s", dropped,
              *gave_up    ? "without a line end"
              : keep_head ? "of a line too long for its answer buffer"
                          : "in a line longer than any answer");
    return len;
}

int tick_ms()
{
    int factor = current_device().poll_faster;
    int ms = factor > 0 ? 1000 / factor : 200;
    return ms < 10 ? 10 : ms;
}

// Opens the port when it is closed, takes what arrived since the last
// exchange and keeps the pause between commands; false: no port.
bool exchange_ready(const device_settings_record &dev)
{
    if (modem_handle < 0 && !ensure_modem_open())
        return false;
    take_pending_input();
    if (modem_handle < 0 && !ensure_modem_open())
        return false;
    if (dev.communication_delay > 0 && last_command_time > 0)
        sleep_until_usec(last_command_time + dev.communication_delay * 1000LL);
    return true;
}

// Logs (with its secret masked) and writes the command; false: not written (logged).
[[gnu::always_inline]] inline bool send_command(const char *command, const device_settings_record &dev,
                                                int timeout_s)
{
    char masked[1024];
    if (mask_command_for_log(command, masked, sizeof masked)) {
        secret_sent = loggable(command, true);
        secret_shown = loggable(masked, true);
    }
    if (log_wanted(7))
        write_log(7, 0, "-> %s", loggable(masked, true).c_str());
    if (!port_write_all(modem_handle, command, strlen(command), timeout_s * 1000)) {
        int err = errno;
        log_alarm(3, "Cannot write to the modem %s: %s", dev.device, strerror(err));
        if (err != ETIMEDOUT)
            port_lost(strerror(err));
        return false;
    }
    last_command_time = time_usec();
    return true;
}

// Reads the answer, after what the last exchange carried over, until the
// expected answer is complete, the modem is silent for timeout_s, the buffer
// is full, a junk line ends the read, or the stop comes. Whether the expected
// answer was seen; len: the answer's length.
bool read_answer(char *answer, int size, int &len, const char *expect, int timeout_s,
                 const device_settings_record &dev)
{
    discarded_bytes = 0;
    const regex_t *pattern = expect ? compiled_pattern(expect) : nullptr;
    int64_t timeout_us = timeout_s * 1000000LL;
    int64_t last_growth = time_usec();
    len = append_input(answer, 0, size, carried_input.data(), static_cast<long>(carried_input.size()));
    carried_input.clear();
    bool seen = len > 0 && answer_complete(answer, pattern);
    while (!seen && !stop_due() && len < size - 1) {
        int64_t left_us = last_growth + timeout_us - time_usec();
        if (left_us <= 0)
            break;
        int wait_ms = static_cast<int>(left_us / 1000) + 1;
        if (wait_ms > tick_ms())
            wait_ms = tick_ms();
        int ready = port_wait_readable(modem_handle, wait_ms);
        if (ready == 0 || ready == -2)
            continue;
        long n = read_ready_input(answer, len, size, ready, "hang-up while reading the answer");
        if (n < 0)
            break;
        if (n == 0)
            continue;
        last_growth = time_usec();
        if (int overlong = overlong_line(answer, len, size)) {
            bool gave_up = false;
            len = discard_overlong_line(answer, len, size, overlong == 2, &gave_up);
            last_growth = time_usec();
            if (gave_up || overlong == 2)
                break;
        }
        seen = answer_complete(answer, pattern);
        if (seen || len >= size - 1)
            break;   // full: what did not fit waits for the next exchange
        if (dev.read_delay > 0)
            pause_ms(dev.read_delay);
    }
    if (seen)
        len = settle_answer(answer, len, size);
    return seen;
}

// Takes out of the answer what is not its own: routed messages, the rest of a
// message that the full buffer cut (kept for the next exchange), unsolicited
// lines (into unsolicited); a seen answer loses its leading blank lines. Its length.
int tidy_answer(char *answer, int len, int size, bool seen, const char *command, std::string *unsolicited)
{
    take_routed_messages(answer);
    if (!seen && len >= size - 1 && !discarded_bytes)
        keep_cut_rest(answer, false);
    take_unsolicited_lines(answer, command, unsolicited);
    if (seen) {
        char *p = answer;
        while (p[0] == '\r' && p[1] == '\n')
            p += 2;
        if (p != answer)
            copy_overlapping(answer, p);
    }
    return static_cast<int>(strlen(answer));
}

// Adds the error code's explanation to the answer, when it fits; its length.
int explain_error(char *answer, int len, int size)
{
    const char *explanation = gsm_error_text(answer);
    size_t need = strlen(explanation) + 3;
    if (explanation[0] && len + need < static_cast<size_t>(size)) {
        snprintf(answer + len, size - len, " (%s)", explanation);
        len = static_cast<int>(strlen(answer));
    }
    return len;
}

void log_answer(const char *answer, answer_outcome outcome, int timeout_s, bool keep_line_breaks)
{
    if (!log_wanted(outcome == ANSWER_TIMEOUT ? 6 : 7))
        return;
    int elapsed_ms = static_cast<int>((time_usec() - last_command_time) / 1000);
    bool single_lines = !keep_line_breaks && global_settings.log_single_lines != 0;
    std::string text = hide_secret_echo(loggable(answer, single_lines));
    if (outcome == ANSWER_TIMEOUT)
        write_log(6, 0, "<- %s (no expected answer within %i sec.)", text.c_str(), timeout_s);
    else if (outcome == ANSWER_TERMINATING)
        write_log(7, 0, "<- %s (interrupted after %i ms)", text.c_str(), elapsed_ms);
    else
        write_log(7, 0, "<- %s (%i ms)", text.c_str(), elapsed_ms);
}

// The unsolicited lines are logged; a caller's "+CLIP:", in the answer or
// else among them, is handed on.
void take_unsolicited(const char *answer, const std::string &unsolicited)
{
    for (size_t at = 0; at < unsolicited.size();) {
        size_t end = unsolicited.find('\n', at);
        write_log(6, 0, "Unsolicited: %s", loggable(unsolicited.substr(at, end - at).c_str(), true).c_str());
        at = end + 1;
    }
    // A hang-up is an exchange of its own: what this answer lost stays told.
    long dropped = discarded_bytes;
    if (!handle_caller_identification(answer) && !unsolicited.empty())
        handle_caller_identification(unsolicited.c_str());
    discarded_bytes = dropped;
}

}   // namespace

void forget_carried_input()
{
    carried_input.clear();
    cut_rest.clear();
}

int timeout_class_named(const char *name, timeout_class *out)
{
    if (name[0] && strspn(name, "0123456789") == strlen(name)) {
        *out = timeout_times(atoi(name));
        return 1;
    }
    for (int i = 0; i < TIMEOUT_CLASSES; i++)
        if (strcmp(timeout_table[i].name, name) == 0) {
            *out = static_cast<timeout_class>(i);
            return 1;
        }
    return 0;
}

int read_timeout_seconds(timeout_class timeout)
{
    int unit = current_device().read_timeout;
    if (unit <= 0)
        unit = 5;
    return unit * (timeout < TIMEOUT_CLASSES ? timeout_table[timeout].multiplier : timeout - TIMEOUT_CLASSES);
}

void log_read_timeouts(int level)
{
    write_log(level, 0, "read_timeout is %i sec.", current_device().read_timeout);
    for (int i = 0; i < TIMEOUT_CLASSES; i++)
        write_log(level, 0, "read timeout %s: %i sec.", timeout_table[i].name,
                  read_timeout_seconds(static_cast<timeout_class>(i)));
}

modem_answer modem_exchange(const char *command, char *answer, int size, timeout_class timeout,
                            const char *expect, bool keep_line_breaks)
{
    modem_answer result{ANSWER_WRITE_FAILED, -1, 0};
    if (answer && size > 0)
        answer[0] = '\0';
    if (!command)
        return result;
    const device_settings_record &dev = current_device();
    int timeout_s = read_timeout_seconds(timeout);
    if (!exchange_ready(dev) || !send_command(command, dev, timeout_s)) {
        sleep_seconds(global_settings.errorsleeptime);
        return result;
    }
    if (!answer || size <= 0) {
        carried_input.clear();
        result.outcome = ANSWER_SENT;
        return result;
    }
    int len = 0;
    bool seen = read_answer(answer, size, len, expect, timeout_s, dev);
    // Unsolicited lines never reach the parsers of the answer.
    std::string unsolicited;
    len = tidy_answer(answer, len, size, seen, command, &unsolicited);
    result.outcome = seen || !expect ? final_outcome(answer, &result.error_code)
                     : stop_due()    ? ANSWER_TERMINATING
                                     : ANSWER_TIMEOUT;
    if (seen && result.outcome == ANSWER_ERROR)
        len = explain_error(answer, len, size);
    log_answer(answer, result.outcome, timeout_s, keep_line_breaks);
    take_unsolicited(answer, unsolicited);
    result.length = len;
    return result;
}

namespace {

timeout_class class_of_name(const char *name)
{
    timeout_class timeout = TIMEOUT_DEFAULT;
    if (name && !timeout_class_named(name, &timeout))
        write_log(3, 1, "Unknown read timeout class %s, the default applies", name);
    return timeout;
}

int put_command_result(modem_answer result)
{
    switch (result.outcome) {
    case ANSWER_WRITE_FAILED: return 0;
    case ANSWER_SENT: return 1;
    case ANSWER_TIMEOUT:
    case ANSWER_TERMINATING: return -2;
    default: return result.length;
    }
}

}   // namespace

int put_command(const char *command, char *answer, int size, const char *timeout_class, const char *expect)
{
    return put_command_result(modem_exchange(command, answer, size, class_of_name(timeout_class), expect));
}

long answer_discarded_bytes()
{
    return discarded_bytes;
}

int read_until_timeout(char *buffer, int size, int count)
{
    if (!buffer || size <= 0)
        return 0;
    int len = static_cast<int>(strnlen(buffer, static_cast<size_t>(size - 1)));
    buffer[len] = '\0';
    if (modem_handle < 0)
        return len;
    int empty = 0;
    while (empty < count && !stop_due() && len < size - 1) {
        int ready = port_wait_readable(modem_handle, 100);
        if (ready == -2)
            continue;
        if (ready == 0) {
            empty++;
            continue;
        }
        long n = read_ready_input(buffer, len, size, ready, "hang-up while reading");
        if (n < 0)
            break;
        if (n == 0) {
            empty++;
            continue;
        }
        empty = 0;
    }
    take_routed_messages(buffer);
    return static_cast<int>(strlen(buffer));
}
