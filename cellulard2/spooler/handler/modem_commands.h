// Single AT commands and USSD requests of the regular run, with their log
// and statistics lines.
#pragma once

// Returns 1, or 0 when the modem port did not open.
int cmd_to_modem(const char *command, int count);
