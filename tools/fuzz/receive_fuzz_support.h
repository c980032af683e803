// Set-up shared by the fuzz targets of the receive path: modem slot 0 with
// its spool and log in a fresh directory under /dev/shm (writes cost no disk),
// and a way to empty both between inputs.
#pragma once

#include <cstdint>
#include <string>

// Once per process; returns the incoming directory.
const std::string &receive_fuzz_setup();
// Removes every file the last input left in the spool.
void receive_fuzz_clean();
// The settings of an input's first byte that every target reads: bit 0
// incoming_utf8, bit 1 Unicode conversion, bit 7 PDU mode "old".
void receive_fuzz_settings(uint8_t options);
// A finding: aborts when ok is false.
void fuzz_check(bool ok);
