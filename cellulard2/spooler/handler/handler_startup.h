// Modem handler start-up: contradicting settings settled once they are read, the
// start line and settings lines (both also after a configuration refresh), and the
// handler's receive buffer, start string and first initialisation of a send-only modem.
#pragma once

// Settles the settings that contradict each other, once they are read (handler
// start, configuration refresh), and notes in handler_state what it changed.
void settle_handler_settings();
// refresh: 0 at start-up, 1 after a configuration refresh. Only logs.
void log_handler_settings(int refresh);
// 1 go on, 0 the handler must stop.
int prepare_modem_handler();
// Text of the check_memory_method line, or nullptr for an unknown method.
const char *check_memory_method_text(int method);
