// Sending one SMS part.
#include "spooler/send/send_part.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

#include "coding/pdu.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/stats.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "modem/modem.h"
#include "spooler/msgfiles/coding_options.h"


namespace {

void add_send_time(time_t start)
{
    device_stats[process_id].send_time += (int)(time(nullptr) - start);
}

}   // namespace

int cmgs_length(const char *pdu, const char *mode)
{
    int octets = (int)(strlen(pdu) / 2);
    if (strcasecmp(mode, "old") == 0)
        return octets;
    int hi = pdu[0] ? hex_digit_value(pdu[0]) : -1;
    int lo = (hi >= 0 && pdu[1]) ? hex_digit_value(pdu[1]) : -1;
    int smsc_octets = (hi >= 0 && lo >= 0) ? hi * 16 + lo : 0;
    int length = octets - 1 - smsc_octets;
    return length > 0 ? length : 0;
}

int extract_message_reference(const char *answer, char *reference, size_t size)
{
    reference[0] = 0;
    const char *p = strstr(answer, "CMGS: ");
    if (!p)
        return 0;
    p += 6;
    const char *end = strchr(p, '\r');
    if (!end)
        end = strchr(p, '\n');
    if (!end)
        end = p + strlen(p);
    while (p < end && (*p == ' ' || *p == '\t'))
        p++;
    size_t n = (size_t)(end - p);
    if (n >= size) {
        write_log(4, 0, "Message reference \"%.*s\" is too long, cut to %i characters", (int)n, p,
                  (int)size - 1);
        n = size - 1;
    }
    memcpy(reference, p, n);
    reference[n] = 0;
    return 1;
}

void store_message_reference(char *message_ids, size_t size, const char *reference, int messageids)
{
    switch (messageids) {
    case 1:
        if (!message_ids[0])
            copy_text(message_ids, size, reference);
        break;
    case 2: copy_text(message_ids, size, reference); break;
    case 3: {
        size_t used = strlen(message_ids);
        if (used && used + 1 < size) {
            message_ids[used++] = ' ';
            message_ids[used] = 0;
        }
        if (used < size)
            copy_text(message_ids + used, size - used, reference);
        break;
    }
    default: break;
    }
}

int verify_pdu_echo(const char *expected, const char *answer, int *matched)
{
    *matched = 0;
    if (strstr(answer, expected))
        return 0;
    const char *search = answer;
    for (const char *e = expected; *e; e++) {
        const char *found = *search ? strchr(search, *e) : nullptr;
        if (!found)
            return -1;
        search = found + 1;
        ++*matched;
    }
    return 1;
}

int part_retry_limit(int retries, int send_retries)
{
    if (retries < 0)
        return send_retries;
    if (retries > SEND_PART_MAX_RETRIES) {
        write_log(4, 0, "Retries: %i is more than %i, using %i", retries, SEND_PART_MAX_RETRIES,
                  SEND_PART_MAX_RETRIES);
        return SEND_PART_MAX_RETRIES;
    }
    return retries;
}

namespace {

// What the steps of one part's send share.
struct part_send {
    const part_request &rq;
    part_result &out;
    char *message_ids;
    size_t message_ids_size;
    device_settings_record &dev;
    device_stats_record &stats;
    time_t start;
    const char *to;
    char part_text[32] = "";
    char pdu[1024] = "";
    char command[64] = "";
    std::string pdu_command;
    char answer[1024] = "";
    answer_outcome outcome = ANSWER_TIMEOUT;   // of the last exchange, whose answer that is
    int failed_attempts = 0;

    part_send(const part_request &request, part_result &result, char *ids, size_t ids_size)
        : rq(request), out(result), message_ids(ids), message_ids_size(ids_size), dev(current_device()),
          stats(device_stats[process_id]), start(time(nullptr)), to(request.to)
    {
    }
};

// A step's result that lets the send go on; any other is the part's SEND_PART_* code.
enum { GO_ON = -1 };

// The destination (of a ready PDU: the one inside it) and the log lines of the start.
void announce_part(part_send &s)
{
    const part_request &rq = s.rq;
    if (rq.text_is_pdu) {
        if (!clean_pdu_text(s.pdu, sizeof(s.pdu), rq.text))
            s.pdu[0] = 0;
        char number[100];
        if (submit_pdu_number(number, sizeof(number), s.pdu, s.dev.mode)) {
            copy_text(s.out.to, sizeof(s.out.to), number);
            s.to = s.out.to;
        }
    }
    if (rq.parts > 1)
        snprintf(s.part_text, sizeof(s.part_text), " (part %i/%i)", rq.part + 1, rq.parts);
    write_log(6, 0, "Sending SMS%s from %s to %s", s.part_text, rq.from, s.to);
    if (rq.submit.report == 1 && s.dev.incoming == 0)
        write_log(5, 0, "Cannot receive status report because receiving is disabled");
}

int ready_modem(part_send &s)
{
    const part_request &rq = s.rq;
    device_settings_record &dev = s.dev;
    if (dev.sending_disabled) {
        write_log(7, 0, "send_part, quick: %i", rq.quick);
    } else if (rq.quick == 0 || (rq.submit.smsc[0] && !dev.smsc_pdu)) {
        int r = initialize_modem_sending(rq.submit.smsc);
        if (r != 0)
            return r == MODEM_TERMINATING ? SEND_PART_TERMINATING : SEND_PART_NOT_READY;
    } else if (network_checked()) {
        int r = wait_registration(1, 100);
        if (r == REGISTRATION_TERMINATING || r == REGISTRATION_MISSING)
            return r == REGISTRATION_TERMINATING ? SEND_PART_TERMINATING : SEND_PART_NOT_READY;
    }
    return GO_ON;
}

// The PDU, its AT+CMGS command and its "PDU:" line.
int make_pdu(part_send &s)
{
    const part_request &rq = s.rq;
    device_settings_record &dev = s.dev;
    if (!rq.text_is_pdu &&
        build_submit_pdu(s.to, rq.text, rq.text_length, submit_options_for(dev, rq.submit), s.pdu) < 0)
        s.pdu[0] = 0;
    if (!s.pdu[0]) {
        // Nothing the modem could take: the message's fault, not the modem's.
        copy_text(s.out.error_text, sizeof(s.out.error_text), "Cannot build the PDU");
        write_log(3, 0, "Cannot build the PDU for %s", s.to);
        return SEND_PART_BAD_PDU;
    }
    if (strcasecmp(dev.mode, "old") == 0)
        snprintf(s.command, sizeof(s.command), "AT+CMGS=%i\r", cmgs_length(s.pdu, dev.mode));
    else
        snprintf(s.command, sizeof(s.command), "AT%s+CMGS=%i\r", dev.verify_pdu ? "E1" : "",
                 cmgs_length(s.pdu, dev.mode));
    s.pdu_command = std::string(s.pdu) + "\x1a";
    if (rq.pdu_lines && global_settings.store_sent_pdu) {
        std::string line = std::string("PDU: ") + s.pdu;
        append_to_heap_text(rq.pdu_lines, line.c_str(), "\n");
    }
    return GO_ON;
}

// The test run: logged as sent, nothing goes to the modem.
int pretend_sending(part_send &s)
{
    std::string shown(s.command);
    if (!shown.empty() && shown.back() == '\r')
        shown.pop_back();
    write_log(5, 0, "Test run, NO actual sending:%s from %s to %s", s.part_text, s.rq.from, s.to);
    write_log(7, 0, "PDU to %s: %s %s", s.to, shown.c_str(), s.pdu);
    sleep_seconds(4 + random_number(10));
    copy_text(s.message_ids, s.message_ids_size, "1");
    update_message_counter(1, s.dev.name);
    s.stats.succeeded++;
    write_log(5, 0, "SMS sent, Message_id: %s, To: %s, sending time %i sec.", s.message_ids, s.to,
              (int)(time(nullptr) - s.start));
    return SEND_PART_SENT;
}

void check_echo(part_send &s)
{
    int matched = 0;
    int v = verify_pdu_echo(s.pdu, s.answer, &matched);
    if (v == 0)
        write_log(5, 0, "Verify PDU: OK");
    else if (v == 1)
        write_log(5, 0, "Verify PDU: OK (not exact)");
    else {
        write_log(3, 1, "Verify PDU: ERROR (pos: %i)", matched);
        write_log(3, 1, "Verify PDU: -> %s", s.pdu);
        write_log(3, 1, "Verify PDU: <- %s", s.answer);
    }
}

// One AT+CMGS exchange; its answer stays in s.answer.
int send_attempt(part_send &s)
{
    const part_request &rq = s.rq;
    device_settings_record &dev = s.dev;
    char *answer = s.answer;
    // A wait cut short after the PDU went would record a message the modem
    // sends as failed; the hold ends with the stop's grace.
    stop_hold_guard held;
    s.outcome = modem_exchange(s.command, answer, sizeof(s.answer), TIMEOUT_CMGS, "(>)|(ERROR)").outcome;
    if (s.outcome != ANSWER_ERROR) {
        // A stop before the prompt, or a pending mark that cannot be recorded (no
        // part goes without it): cancel the prompt, the PDU has not gone.
        int stop = s.outcome != ANSWER_PROMPT && stop_due();
        if (stop || (rq.pdu_going && !rq.pdu_going(rq.pdu_going_context))) {
            modem_exchange("\x1b", nullptr, 0, TIMEOUT_DEFAULT, nullptr);
            return stop ? SEND_PART_TERMINATING : SEND_PART_UNRECORDED;
        }
        // The PDU goes also when no prompt came within the time-out.
        s.outcome =
            modem_exchange(s.pdu_command.c_str(), answer, sizeof(s.answer), TIMEOUT_PDU, OK_OR_ERROR)
                .outcome;
        if (dev.verify_pdu)
            check_echo(s);
    }
    if (dev.verify_pdu) {
        char echo_answer[100];
        modem_exchange("ATE0\r", echo_answer, sizeof(echo_answer), TIMEOUT_DEFAULT, OK_OR_ERROR);
    }
    return GO_ON;
}

// After an answer that was not OK: GO_ON to try again, else the part's code.
int after_failed_attempt(part_send &s, int limit)
{
    const char *answer = s.answer;
    if (s.outcome != ANSWER_ERROR && stop_due()) {
        // The modem may have sent it: neither failed nor sent, the record keeps it pending.
        write_log(4, 0, "No answer to the PDU%s before the stop", s.part_text);
        return SEND_PART_UNANSWERED;
    }
    copy_text(s.out.error_text, sizeof(s.out.error_text), answer);
    remove_control_chars(s.out.error_text);
    trim_spaces(s.out.error_text);
    char stripped[1024];
    copy_text(stripped, sizeof(stripped), answer);
    remove_control_chars(stripped);
    if (!answer[0])
        log_alarm(3, "The modem did not answer (expected OK).");
    else
        log_alarm(3, "The modem answer was not OK: %s", stripped);

    s.failed_attempts++;
    int result = SEND_PART_FAILED;
    if (s.failed_attempts <= limit) {
        write_log(5, 1, "Waiting %i sec. before retrying", global_settings.errorsleeptime);
        if (sleep_seconds(global_settings.errorsleeptime)) {
            // A stop is no failure: the file waits in its queue. After silence the
            // PDU may have gone, so its record stays pending.
            return answer[0] ? SEND_PART_TERMINATING : SEND_PART_UNANSWERED;
        } else if (initialize_modem_sending("") != MODEM_READY) {
            // An empty centre lets the modem's own smsc setting apply to the retry.
            log_alarm(3, "Sending canceled because modem initialization failed.");
            result = SEND_PART_NOT_READY;
        } else {
            return GO_ON;
        }
    }
    s.stats.failed++;
    log_alarm(4, "Sending SMS%s to %s failed, trying time %i sec. Retries: %i.", s.part_text, s.to,
              (int)(time(nullptr) - s.start), s.failed_attempts - 1);
    return result;
}

int log_sent(part_send &s)
{
    const part_request &rq = s.rq;
    char *reference = s.out.reference;
    if (extract_message_reference(s.answer, reference, sizeof(s.out.reference)))
        store_message_reference(s.message_ids, s.message_ids_size, reference, s.dev.messageids);

    char replace_text[32] = "";
    if (rq.submit.replace)
        snprintf(replace_text, sizeof(replace_text), ", Replace_msg: %i", rq.submit.replace);
    if (rq.submit.message_reference > 0 && atoi(reference) != rq.submit.message_reference)
        write_log(3, 0, "Message reference was defined (%i), but the modem did not use it.",
                  rq.submit.message_reference);
    char retries_text[32] = "";
    if (s.failed_attempts)
        snprintf(retries_text, sizeof(retries_text), " Retries: %i.", s.failed_attempts);
    write_log(5, 0, "SMS sent%s, Message_id: %s%s, To: %s, sending time %i sec.%s", s.part_text, reference,
              replace_text, s.to, (int)(time(nullptr) - s.start), retries_text);
    update_message_counter(1, s.dev.name);
    s.stats.succeeded++;
    return SEND_PART_SENT;
}

int send_part_steps(part_send &s)
{
    s.stats.status = 's';
    announce_part(s);
    int code = ready_modem(s);
    if (code == GO_ON)
        code = make_pdu(s);
    if (code != GO_ON)
        return code;
    if (s.dev.sending_disabled)
        return pretend_sending(s);
    if (stop_due()) {
        // A stop that came during the preparation: nothing of this part has gone.
        return SEND_PART_TERMINATING;
    }
    int limit = part_retry_limit(s.rq.retries, s.dev.send_retries);
    for (;;) {
        code = send_attempt(s);
        if (code != GO_ON)
            return code;
        if (s.outcome == ANSWER_OK)
            return log_sent(s);
        code = after_failed_attempt(s, limit);
        if (code != GO_ON)
            return code;
    }
}

}   // namespace

part_result send_part(const part_request &request, char *message_ids, size_t message_ids_size)
{
    part_result result;
    part_send s(request, result, message_ids, message_ids_size);
    result.code = send_part_steps(s);
    // Every end: the time it took (without the pause after a sent part), the step's trouble lines.
    add_send_time(s.start);
    if (result.code == SEND_PART_SENT && !s.dev.sending_disabled && s.dev.sentsleeptime > 0) {
        write_log(7, 0, "Spending sleep time after sending (%i sec)", s.dev.sentsleeptime);
        sleep_seconds(s.dev.sentsleeptime);
    }
    flush_trouble_log();
    return result;
}
