// The main process's status table and the two threads around it: the
// collector stores each status message in its slot, the bus thread answers
// "cellular"/"status" from it. One mutex guards the table.
#pragma once

#include <string>

#include "status/channel.h"
#include "status/status_entry.h"

// Sets the AT ports (and so the presence) of the slots; keeps the data.
void status_table_set_ports(const char ports[STATUS_SLOTS][STATUS_PORT_TEXT]);
// Receives for up to timeout_ms and stores what arrives. 1 stored, 0 nothing, -1 refused.
int status_collect_one(status_channel &channel, int timeout_ms);
// Copy of the table taken under the mutex.
cellular_status_table status_table_snapshot();
// The "cellular"/"status" method.
int cellular_status_method(json_object *arguments, json_object **reply);

// Settings of the threads, for tests that start them without a configuration.
struct status_service_settings {
    int port;   // 0: a free port (see status_collector_port); negative: no collector
    std::string socket_path;
    char ports[STATUS_SLOTS][STATUS_PORT_TEXT];
};
void configure_status_threads_with(const status_service_settings &settings);
// Port the collector is bound to, 0 while unbound.
int status_collector_port();
// 1 while the bus thread serves its socket.
int status_bus_serving();
