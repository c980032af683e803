// Modem handler frame: what a modem handler process does around its main
// loop. It checks that the modem on its port is the one its settings were
// written for (or takes the settings of the slot that matches), opens the
// per-modem log, runs the loop or the communicate mode, and reports its end.
#pragma once

// The handler's whole life after its fork; ends with status 127.
[[noreturn]] void modem_handler_frame();

// Identity check against the modem: 1 go on (possibly as another slot),
// 0 the handler must stop (already logged).
int check_modem_identity();

// Identity text out of an answer to AT+CIMI or AT+CGSN: from the first
// digit, cut at the first "OK", control characters and blanks removed.
void identity_from_answer(const char *answer, char *identity, int size);
