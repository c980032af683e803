// Administrative messages: short alerts sent through the handler's own modem
// to the administrator's number, within their own limits.
#pragma once

void send_admin_message(int *quick, const char *text);
