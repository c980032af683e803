#include "modem/unsolicited.h"

#include <cctype>
#include <strings.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "modem/modem.h"

namespace {

struct routed_span {
    char *start;   // the header's first character
    char *pdu;     // the PDU line
    size_t pdu_len;
    char *end;   // first character after the PDU line and its line end
};

int at_line_start(const char *text, const char *p)
{
    return p == text || p[-1] == '\r' || p[-1] == '\n';
}

// Next routed header at a line start from p on, or null.
char *find_routed_header(char *text, char *p)
{
    for (;;) {
        char *cmt = strstr(p, "+CMT:");
        char *cds = strstr(p, "+CDS:");
        char *hit = cmt && (!cds || cmt < cds) ? cmt : cds;
        if (!hit)
            return nullptr;
        if (at_line_start(text, hit))
            return hit;
        p = hit + 5;
    }
}

// 1 complete span, 0 not all there yet.
int measure_routed(char *header, routed_span *span)
{
    char *p = header + strcspn(header, "\r\n");
    if (!*p)
        return 0;
    while (*p == '\r' || *p == '\n')
        p++;
    if (!*p)
        return 0;
    char *pdu = p;
    p += strcspn(p, "\r\n");
    if (!*p)
        return 0;
    span->start = header;
    span->pdu = pdu;
    span->pdu_len = static_cast<size_t>(p - pdu);
    while (*p == '\r' || *p == '\n')
        p++;
    span->end = p;
    return 1;
}

int is_hex_pdu(const char *pdu, size_t len)
{
    if (len < 2 || len % 2)
        return 0;
    for (size_t i = 0; i < len; i++)
        if (!isxdigit(static_cast<unsigned char>(pdu[i])))
            return 0;
    return 1;
}

int hangup_with_ath()
{
    int own = current_device().voicecall_hangup_ath;
    return own == 1 || (own == -1 && global_settings.voicecall_hangup_ath == 1);
}

int call_in_progress = 0;   // the modem link's own state, set by the voice call

}   // namespace

void set_call_in_progress(int on)
{
    call_in_progress = on;
}

int routed_detection_on()
{
    device_settings_record &dev = current_device();
    return dev.incoming != 0 && dev.detect_message_routing && !call_in_progress;
}

int unexpected_detection_on()
{
    return current_device().detect_unexpected_input && !call_in_progress;
}

const char *routed_output_incomplete(const char *text)
{
    if (!routed_detection_on())
        return nullptr;
    char *mutable_text = const_cast<char *>(text);
    char *p = mutable_text;
    while ((p = find_routed_header(mutable_text, p))) {
        routed_span span;
        if (!measure_routed(p, &span))
            return p;
        p = span.end;
    }
    return nullptr;
}

int take_routed_messages(char *text)
{
    if (!routed_detection_on())
        return 0;
    int taken = 0;
    char *p = text;
    while ((p = find_routed_header(text, p))) {
        routed_span span;
        if (!measure_routed(p, &span))
            break;
        if (!is_hex_pdu(span.pdu, span.pdu_len)) {
            p = span.pdu;
            continue;
        }
        int report = strncmp(span.start, "+CDS:", 5) == 0;
        char saved = span.pdu[span.pdu_len];
        span.pdu[span.pdu_len] = '\0';
        if (!append_to_heap_text(&saved_routed_messages, span.pdu, "\n")) {
            log_alarm(2,
                      "Cannot save a routed %s, out of memory. Switch the modem's message "
                      "routing off (AT+CNMI) or receive less at a time.",
                      report ? "status report" : "message");
            span.pdu[span.pdu_len] = saved;
            p = span.end;
            continue;
        }
        write_log(6, 0, "Saved routed %s: %s", report ? "status report" : "message", span.pdu);
        bound_saved_routed_messages();
        span.pdu[span.pdu_len] = saved;
        copy_overlapping(span.start, span.end);
        taken++;
        p = span.start;
    }
    return taken;
}

void bound_saved_routed_messages()
{
    char *text = saved_routed_messages;
    if (!text)
        return;
    size_t length = strlen(text);
    char *keep = text;
    while (length - (size_t)(keep - text) > SAVED_ROUTED_LIMIT) {
        char *nl = strchr(keep, '\n');
        size_t line = nl ? (size_t)(nl - keep) : strlen(keep);
        write_log(3, 1, "Saved routed messages exceed %i bytes, dropped the oldest: %.*s",
                  (int)SAVED_ROUTED_LIMIT, (int)line, keep);
        keep += nl ? line + 1 : line;
    }
    if (keep != text)
        memmove(text, keep, length - (size_t)(keep - text) + 1);
}

static caller_id_handler caller_id_sink = nullptr;

void set_caller_id_handler(caller_id_handler handler)
{
    caller_id_sink = handler;
}

int handle_caller_identification(const char *text)
{
    if (current_device().phonecalls != 2 || !text)
        return 0;
    static int busy = 0;   // the hang-up below is an exchange of its own
    const char *clip = strstr(text, "+CLIP:");
    if (!clip || busy)
        return 0;
    const char *line_end = clip + strcspn(clip, "\r\n");

    // Copy the line first: the caller's buffer may be the one being read.
    char line[512];
    copy_text(line, sizeof line, clip);
    line[strcspn(line, "\r\n")] = '\0';
    clip = line;
    line_end = line + strlen(line);

    char answer[100];
    busy = 1;
    modem_exchange(hangup_with_ath() ? "ATH\r" : "AT+CHUP\r", answer, sizeof answer, TIMEOUT_ATH,
                   OK_OR_ERROR);
    busy = 0;

    const char *open_quote = strchr(clip, '"');
    const char *close_quote = open_quote && open_quote < line_end ? strchr(open_quote + 1, '"') : nullptr;
    char number[101] = "";
    if (close_quote && close_quote < line_end && close_quote - open_quote - 1 <= 100) {
        memcpy(number, open_quote + 1, static_cast<size_t>(close_quote - open_quote - 1));
        number[close_quote - open_quote - 1] = '\0';
        trim_spaces(number);
        if (number[0] == '+')
            copy_overlapping(number, number + 1);
    }
    if (!number[0] || close_quote + 2 >= line_end) {
        log_alarm(3, "Error while trying to handle +CLIP.");
        return 1;
    }
    write_log(6, 0, "Got phonecall from %s", number);
    if (caller_id_sink)
        caller_id_sink(number, atoi(close_quote + 2), "");
    return 1;
}

namespace {

// The "+NAME" words of a command line ("AT+CMEE=1;+CMGF=0", "ATE1+CMGS=20"),
// outside quoted arguments; a PDU (no "AT") is answered by +CMGS or +CMSS.
std::vector<std::string> command_names(const char *command)
{
    std::vector<std::string> names;
    if (strncasecmp(command, "AT", 2) != 0) {
        names.push_back("+CMGS");
        names.push_back("+CMSS");
        return names;
    }
    bool quoted = false;
    for (const char *c = command; *c; c++) {
        if (*c == '"')
            quoted = !quoted;
        if (quoted || *c != '+')
            continue;
        std::string name = "+";
        for (const char *n = c + 1; isalnum(static_cast<unsigned char>(*n)); n++)
            name += static_cast<char>(toupper(static_cast<unsigned char>(*n)));
        if (name.size() > 1)
            names.push_back(name);
    }
    return names;
}

bool ends_with(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether a line is unsolicited in the answer to a command of these names.
bool unsolicited_line(const std::string &line, const std::vector<std::string> &names)
{
    if (line == "RING")
        return true;
    if (line.size() < 3 || line[0] != '+')
        return false;
    if (line.compare(0, 10, "+CME ERROR") == 0 || line.compare(0, 10, "+CMS ERROR") == 0)
        return false;
    size_t end = 1;
    while (end < line.size() && isalnum(static_cast<unsigned char>(line[end])))
        end++;
    if (end == 1 || end >= line.size() || line[end] != ':')
        return false;
    std::string name = line.substr(0, end);
    for (char &ch : name)
        ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    for (const std::string &own : names) {
        // A maker's variant answers under its own prefix: AT+CCID with +QCCID.
        if (name == own || ends_with(name, own.substr(1)) || ends_with(own, name.substr(1)))
            return false;
    }
    return true;
}

}   // namespace

int take_unsolicited_lines(char *answer, const char *command, std::string *taken)
{
    if (!answer || !command)
        return 0;
    std::vector<std::string> names = command_names(command);
    int count = 0;
    char *line = answer;
    while (*line) {
        char *end = line + strcspn(line, "\r\n");
        std::string text(line, static_cast<size_t>(end - line));
        char *next = end;
        while (*next == '\r' || *next == '\n')
            next++;
        if (!unsolicited_line(text, names)) {
            line = next;
            continue;
        }
        if ((text.compare(0, 5, "+CMT:") == 0 || text.compare(0, 5, "+CDS:") == 0) && *next) {
            // The routed message's PDU line goes with its header.
            char *pdu_end = next + strcspn(next, "\r\n");
            if (is_hex_pdu(next, static_cast<size_t>(pdu_end - next))) {
                text += ' ';
                text.append(next, static_cast<size_t>(pdu_end - next));
                next = pdu_end;
                while (*next == '\r' || *next == '\n')
                    next++;
            }
        }
        if (taken) {
            *taken += text;
            *taken += '\n';
        }
        copy_overlapping(line, next);
        count++;
    }
    return count;
}
