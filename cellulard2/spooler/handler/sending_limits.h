// Sending limits of a modem handler: message limit counter and its clearing,
// continuous-sending runs, and administrative requests of the main process.
#pragma once

#include <ctime>

void check_message_count_clear(time_t *message_count_start, int *counter);
void check_admin_request(int *quick, int *send_failures);
void check_message_limit_reached(int *quick, int *send_failures, int counter);
int max_continuous_sending_reached(time_t sending_started, int sent_in_run);
