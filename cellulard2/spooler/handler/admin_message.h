// Administrative messages: short alerts sent through the handler's own modem
// to the administrator's number, within their own limits.
#pragma once

#include <ctime>

// text: ISO-8859-15 or UTF-8; sent as one part of at most 160 GSM characters.
// quick is read, never changed.
void send_admin_message(int *quick, const char *text);
// Sets the process's alert window (tests; a fresh process has 0 and 0).
void admin_message_reset(time_t window_start = 0, int count = 0);
