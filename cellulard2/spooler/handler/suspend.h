// Suspend file and configuration refresh of a modem handler: holds the handler
// while the suspend file names its modem.
#pragma once

// started: 0 before the first pass, 1 inside the loop.
// Returns 0 stop the handler, 1 go on, 2 a suspend ended (clear quick).
int check_suspend(int started);
