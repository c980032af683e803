// Voice calls: a message file that asks for a call is dialled instead of sent,
// DTMF tones are played over the answered call, and the outcome becomes the
// file's Result:. A call that never connects still counts as done.
#pragma once

#include <cstddef>

#include "spooler/send/send_file.h"

// Leaves request.result 1, or -2 with a fail_reason.
void make_voice_call(send_request &request);

// The body of a voice-call file: "[TONE:] [TIME: n] [repeat ]tones".
struct call_spec {
    int wait;     // seconds; 0 when no TIME: was given
    int repeat;   // times the tones are played
    char tones[1024];
};
void parse_call_spec(const char *text, call_spec &spec);
// The AT+VTS command (ended by CR) for the tones; the number of tones in it.
int build_tone_command(const char *tones, int list, int quotes, char *out, size_t size);
// An exchange's answer on one line: edges trimmed, empty lines gone, breaks as blanks.
void process_call_answer(char *answer);
