// The AT port of each status slot: from the modem list file written by modem
// detection ("modem_table" -> "LTE1"/"LTE2" -> "at"), else from the device
// setting of the engine's modem of that name.
#pragma once

#include <cstddef>

#include "status/status_entry.h"

// Reads the "at" ports of the list at path into ports (empty when missing).
// 1 when the file was read, 0 (reason in error) when it is missing or bad.
int read_modem_list(const char *path, char ports[STATUS_SLOTS][STATUS_PORT_TEXT], char *error,
                    size_t error_size);

// The port of every slot as described above; reasons for not using the list go to the log.
void resolve_status_ports(const char *list_path, char ports[STATUS_SLOTS][STATUS_PORT_TEXT]);
