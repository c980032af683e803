// Modem handler start-up: the start line and settings lines (also after a
// configuration refresh, settling contradicting settings), and the handler's
// receive buffer, start string and first initialisation of a send-only modem.
#pragma once

#include <cstddef>

// Answer buffer of the receive path; allocated by prepare_modem_handler.
extern char *check_memory_buffer;
extern size_t check_memory_buffer_size;

// refresh: 0 at start-up, 1 after a configuration refresh.
void log_handler_settings(int refresh);
// 1 go on, 0 the handler must stop.
int prepare_modem_handler();
// Allocates check_memory_buffer at the size the modem's method needs; 0 (logged) when out of memory.
int ensure_check_memory_buffer();
// Releases check_memory_buffer (the frame calls it when the handler ends).
void release_check_memory_buffer();

// Size of check_memory_buffer for a check_memory_method.
size_t check_memory_buffer_size_for(int method);
// Text of the check_memory_method line, or nullptr for an unknown method.
const char *check_memory_method_text(int method);
