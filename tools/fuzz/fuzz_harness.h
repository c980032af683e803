// What the fuzz targets share: the engine's settings reset for a modem handler
// slot, a quiet log, the input as a file on tmpfs, and a modem whose answer is
// the input (the peer of a socket, closed for writing after it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A path in the fuzzer's own temporary directory.
std::string fuzz_temp_path(const char *name);
// Writes the input as the file's whole content; false when it cannot.
bool fuzz_write_file(const std::string &path, const uint8_t *data, size_t size);
// The next command's answer is data, then the line ends (the port reads its end).
void fuzz_modem_answers(const uint8_t *data, size_t size);
// Closes what fuzz_modem_answers opened, whatever the engine did with it.
void fuzz_modem_done();
// Settings of a fresh modem handler slot 0 ("LTE1", no device to reopen).
void fuzz_reset_settings();
