// Voice calls.
#include "spooler/send/voice_call.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coding/pdu.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "modem/modem.h"
#include "spooler/msgfiles/coding_options.h"

namespace {

const char call_answer_pattern[] = "(OK)|(NO CARRIER)|(BUSY)|(NO ANSWER)|(ERROR)|(DELAYED)";
const char *const call_end_words[] = {"NO CARRIER", "BUSY", "NO ANSWER", "ERROR", "DELAYED"};
const char default_tones[] = "1,1,1,#,0,0,0,#,1,1,0,0,1";
enum { CALL_ANSWER_SIZE = 1024 };

int holds_any(const char *text, const char *const *words, size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (strstr(text, words[i]))
            return 1;
    return 0;
}

int call_ended(const char *answer)
{
    return holds_any(answer, call_end_words, sizeof call_end_words / sizeof call_end_words[0]);
}

// The modem link takes the call's answers as answers, not as routed or unexpected input.
struct call_scope {
    call_scope() { set_call_in_progress(1); }
    ~call_scope() { set_call_in_progress(0); }
};

answer_outcome exchange(const char *command, char *answer, timeout_class timeout)
{
    return modem_exchange(command, answer, CALL_ANSWER_SIZE, timeout, call_answer_pattern).outcome;
}

void set_result(char *result_text, const char *text)
{
    copy_text(result_text, SEND_RESULT_TEXT_SIZE, text);
}

void log_call_result(const char *result_text)
{
    write_log(6, 0, "The result of a voice call was %s", result_text);
}

// Plain mode with a wait time: the dial command's answers are collected for `wait` seconds.
// 1 when the call was answered (an OK among them).
int wait_plain(const char *dial, int wait, char *answer)
{
    device_settings_record &dev = current_device();
    modem_exchange(dial, nullptr, 0, TIMEOUT_ATD, nullptr);
    write_log(7, 0, "Waiting for %i seconds", wait);
    answer[0] = 0;
    int64_t start = time_usec();
    static const char *const words[] = {"OK", "NO CARRIER", "BUSY", "NO ANSWER", "ERROR", "DELAYED"};
    while (!terminate && time_usec() - start < (int64_t)wait * 1000000) {
        read_until_timeout(answer, CALL_ANSWER_SIZE, 2);
        if (holds_any(answer, words, sizeof words / sizeof words[0])) {
            trim_spaces(answer);
            remove_empty_lines(answer);
            // Read while the lines are still apart.
            int answered = final_outcome(answer) == ANSWER_OK;
            if (global_settings.log_single_lines)
                replace_line_breaks(answer, ' ');
            if (dev.voicecall_ignore_modem_response) {
                write_log(7, 0, "<- %s (ignored)", answer);
                answer[0] = 0;
                continue;
            }
            write_log(7, 0, "<- %s", answer);
            return answered;
        }
        sleep_seconds(1);
    }
    return 0;
}

// Polling mode: the call's state is asked until it is answered, ends or times out.
// Returns 1 when the call ended by itself (no hang-up needed); answered: 1 when the tones follow.
int wait_polling(const char *dial, const char *number, int wait, char *answer, char *result_text, int *answered)
{
    device_settings_record &dev = current_device();
    if (wait < 1)
        wait = 150;
    int64_t start = time_usec();
    answer_outcome outcome = exchange(dial, answer, TIMEOUT_ATD);
    int seen = 0;
    for (;;) {
        int64_t round = time_usec();
        char processed[CALL_ANSWER_SIZE];
        copy_text(processed, sizeof processed, answer);
        process_call_answer(processed);
        set_result(result_text, processed);
        sleep_until_usec(round + 500000);
        if (terminate) {
            answer[0] = 0;
            return 0;
        }
        if (call_ended(answer)) {
            answer[0] = 0;
            return 0;
        }
        if (dev.voicecall_cpas && strstr(answer, "+CPAS:")) {
            const char *state = strstr(answer, "+CPAS:") + 6;
            if (strchr(state, '4')) {
                *answered = outcome == ANSWER_OK;   // in progress: the tones follow
                return 0;
            }
            if (!seen && strchr(state, '3'))
                seen = 1;
            else if (seen && strchr(state, '0')) {
                set_result(result_text, "Hangup");
                log_call_result(result_text);
                answer[0] = 0;
                return 1;
            }
        }
        if (dev.voicecall_clcc) {
            int found = 0;
            for (const char *p = strstr(answer, "+CLCC:"); p; p = strstr(p + 6, "+CLCC:")) {
                char line[256];
                size_t n = strcspn(p, "\r\n");
                copy_text(line, n + 1 < sizeof line ? n + 1 : sizeof line, p);
                char direction[16], state[16], dialled[64];
                get_answer_field(line, 2, direction, sizeof direction);
                get_answer_field(line, 3, state, sizeof state);
                get_answer_field(line, 6, dialled, sizeof dialled);
                const char *digits = dialled[0] == '+' ? dialled + 1 : dialled;
                // The dialled number, never the destination with its "s" prefix.
                if (strcmp(direction, "0") != 0 || strcmp(digits, number) != 0)
                    continue;
                found = 1;
                if (strcmp(state, "0") == 0) {
                    copy_text(answer, CALL_ANSWER_SIZE, "OK");
                    set_result(result_text, "OK");
                    *answered = 1;
                    return 0;
                }
                if (!seen && (strcmp(state, "2") == 0 || strcmp(state, "3") == 0))
                    seen = 1;
            }
            if (seen && !found) {
                set_result(result_text, "Hangup");
                log_call_result(result_text);
                answer[0] = 0;
                return 1;
            }
        }
        if (time_usec() - start > (int64_t)wait * 1000000) {
            set_result(result_text, "Timeout");
            log_call_result(result_text);
            answer[0] = 0;
            return 0;
        }
        outcome = dev.voicecall_cpas ? exchange("AT+CPAS\r", answer, TIMEOUT_CPAS)
                                     : exchange("AT+CLCC\r", answer, TIMEOUT_CLCC);
    }
}

void send_tones(const call_spec &spec)
{
    device_settings_record &dev = current_device();
    char command[CALL_ANSWER_SIZE];
    int tones = build_tone_command(spec.tones, dev.voicecall_vts_list, dev.voicecall_vts_quotation_marks,
                                   command, sizeof command);
    if (tones > 0) {
        timeout_class timeout = timeout_times(5 * (int)(0.39 * tones + 1.0));
        char answer[CALL_ANSWER_SIZE];
        for (int i = 0; i < spec.repeat && !terminate; i++) {
            if (sleep_seconds(3))
                break;
            answer_outcome outcome = exchange(command, answer, timeout);
            // The first sending may meet a call still being set up; a later ERROR means no call.
            if (i > 0 && outcome == ANSWER_ERROR)
                break;
        }
    }
    sleep_seconds(1);
}

}   // namespace

void process_call_answer(char *answer)
{
    trim_spaces(answer);
    remove_empty_lines(answer);
    replace_line_breaks(answer, ' ');
}

void parse_call_spec(const char *text, call_spec &spec)
{
    char work[1024];
    copy_text(work, sizeof work, text ? text : "");
    trim_spaces(work);
    for (char *p = work; *p; p++)
        *p = (char)toupper((unsigned char)*p);
    if (strncmp(work, "TONE:", 5) == 0)
        copy_overlapping(work, work + 5);

    spec.wait = 0;
    spec.repeat = 3;
    if (char *time_word = strstr(work, "TIME:")) {
        char *p = time_word + 5;
        while (is_blank_char(*p))
            p++;
        char *digits = p;
        while (isdigit((unsigned char)*p))
            p++;
        spec.wait = p > digits ? atoi(digits) : 0;
        if (*p)
            p++;
        copy_overlapping(time_word, p);
    }
    trim_spaces(work);
    char *blank = work;
    while (*blank && !is_blank_char(*blank))
        blank++;
    if (*blank) {
        *blank = 0;
        int repeat = atoi(work);
        spec.repeat = repeat < 1 ? 3 : repeat;
        char *rest = blank + 1;
        trim_spaces(rest);
        copy_text(spec.tones, sizeof spec.tones, rest);
    } else {
        copy_text(spec.tones, sizeof spec.tones, work);
    }
    if (!spec.tones[0])
        copy_text(spec.tones, sizeof spec.tones, default_tones);
}

int build_tone_command(const char *tones, int list, int quotes, char *out, size_t size)
{
    char separator = list ? ',' : ';';
    const char *quote = quotes ? "\"" : "";
    size_t room = list ? 2 : 9;
    std::string command = list ? "AT+VTS=" : "AT";
    int count = 0;
    for (const char *p = tones; *p; p++) {
        if (!strchr("*#0123456789", *p))
            continue;
        if (command.size() + room >= CALL_ANSWER_SIZE || command.size() + room >= size)
            break;
        if (list) {
            command += *p;
            command += separator;
        } else {
            command += "+VTS=";
            command += quote;
            command += *p;
            command += quote;
            command += separator;
        }
        count++;
    }
    if (count > 0)
        command.back() = '\r';
    else
        command.clear();
    copy_text(out, size, command.c_str());
    return count;
}

void make_voice_call(send_request &request)
{
    device_settings_record &dev = current_device();
    call_scope in_call;
    request.result = 1;

    if (dev.modem_disabled) {
        write_log(2, 0, "Cannot make a voice call, MODEM IS DISABLED");
        copy_text(request.fail_reason, sizeof request.fail_reason, "Modem was disabled");
        request.result = -2;
        return;
    }
    if (initialize_modem_sending("") != 0) {
        write_log(2, 1, "Cannot make a voice call, modem initialization failed");
        copy_text(request.fail_reason, sizeof request.fail_reason, "Modem initialization failed");
        request.result = -2;
        return;
    }

    std::string text(request.part_buffer, request.part_length > 0 ? (size_t)request.part_length : 0);
    call_spec spec;
    parse_call_spec(text.c_str(), spec);
    const char *to = request.header.to;
    write_log(6, 0, "I have to make a voice call to %s, with (%i times) DTMF %s", to, spec.repeat,
              spec.tones);

    char dial[128];
    const char *number = to;
    if (to[0] == 's') {
        number = to + 1;
        snprintf(dial, sizeof dial, "ATD%s;\r", number);
    } else {
        int toa = 0x91;
        select_number_type(&toa, to, request.header.to_toa, number_type_options_for(dev));
        snprintf(dial, sizeof dial, toa == 0x91 ? "ATD+%s;\r" : "ATD%s;\r", to);
    }

    char answer[CALL_ANSWER_SIZE];
    answer[0] = 0;
    char *result_text = request.result_text;
    int ended_by_itself = 0;
    int answered = 0;   // BUSY, NO CARRIER, a time-out: no tones
    if (dev.voicecall_cpas || dev.voicecall_clcc) {
        ended_by_itself = wait_polling(dial, number, spec.wait, answer, result_text, &answered);
    } else {
        if (spec.wait <= 0) {
            answer_outcome r = exchange(dial, answer, TIMEOUT_ATD);
            answered = r == ANSWER_OK;
            if (!answer[0] && (r == ANSWER_TIMEOUT || r == ANSWER_TERMINATING))
                copy_text(answer, sizeof answer, "Timeout");
        } else {
            answered = wait_plain(dial, spec.wait, answer);
            if (!answer[0])
                copy_text(answer, sizeof answer, "Timeout");
        }
        char processed[CALL_ANSWER_SIZE];
        copy_text(processed, sizeof processed, answer);
        process_call_answer(processed);
        set_result(result_text, processed);
        log_call_result(result_text);
    }

    if (answered)
        send_tones(spec);

    if (!ended_by_itself) {
        int own = dev.voicecall_hangup_ath;
        int ath = own == 1 || (own == -1 && global_settings.voicecall_hangup_ath == 1);
        exchange(ath ? "ATH\r" : "AT+CHUP\r", answer, TIMEOUT_ATH);
        if (!result_text[0]) {
            process_call_answer(answer);
            set_result(result_text, answer);
        }
    }
    // The file counts as done whatever the call gave: Result: always says what that was.
    if (!result_text[0])
        set_result(result_text, terminate ? "Interrupted" : "No answer from the modem");
    request.result = 1;
}
