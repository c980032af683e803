// Modem handler main loop: one process per configured modem runs passes of
// SIM check, sending, receiving, timed jobs and status publication, and idles
// between passes until SIGCONT or its delay. Returns only when it must stop.
#pragma once

#include <ctime>

void modem_handler_main();

// Timers of the loop; each takes the address of its last-run time.
int regular_run_timer(time_t *last_run);
void purge_timer(time_t *last_purge);

// SIM readiness: "+CPIN: READY" and "OK" in the answer to AT+CPIN?.
int sim_is_ready();
