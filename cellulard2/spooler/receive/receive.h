// Receive loop: reads the modem's stored messages and status reports and
// writes each as a received file.
#pragma once

// quick: the handler's flag (may be cleared); only_one: at most one message.
// Greater than 0 when at least one message or report was received.
int receivesms(int *quick, int only_one);
