// Unsolicited modem output found in answers: routed messages and status
// reports ("+CMT:"/"+CDS:" and their PDU line) and caller identification
// ("+CLIP:"). Internal to modem/.
#pragma once

#include <string>

// The first routed header of text whose PDU line has not fully arrived, or null.
const char *routed_output_incomplete(const char *text);
// Moves every complete routed PDU of text into saved_routed_messages and
// removes its two lines from text; returns how many were taken.
int take_routed_messages(char *text);
// 1 when routed output is to be taken from answers on the current modem.
int routed_detection_on();
// 1 when output between exchanges is logged as unexpected input.
int unexpected_detection_on();

// Handles a "+CLIP:" in text when the modem's phonecalls is 2: hangs up,
// logs and writes the call file. Returns 1 when a +CLIP: was handled.
int handle_caller_identification(const char *text);

// Takes the unsolicited result lines out of the answer to command before it
// is parsed: a "+NAME:" line whose name is no command of the line (nor the
// send result of a PDU, nor an error code), RING, and a routed header with
// its PDU line. Appends each to taken, one per line; returns how many.
int take_unsolicited_lines(char *answer, const char *command, std::string *taken);
