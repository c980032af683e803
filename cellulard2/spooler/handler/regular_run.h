// Per-modem regular run (PRE_RUN/POST_RUN programs around the command file and
// the regular_run_cmd list, statistics file for the programs) and the modem's
// start and stop strings.
#pragma once

// 1, or 0 when a command found the modem port unopenable (stop the handler).
int modem_regular_run();
// 0 only when terminate was set during the sleep after the start string.
int send_startstring();
// Always 1.
int send_stopstring();
