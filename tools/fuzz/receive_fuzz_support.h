// Set-up shared by the fuzz targets of the receive path: modem slot 0 with
// its spool and log in a fresh directory under /dev/shm (writes cost no disk),
// and a way to empty both between inputs.
#pragma once

#include <string>

// Once per process; returns the incoming directory.
const std::string &receive_fuzz_setup();
// Removes every file the last input left in the spool.
void receive_fuzz_clean();
