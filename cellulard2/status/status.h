// Cellular status service: the modem handler's status poll and publisher, and
// in the main process the collector and bus threads that serve the last status
// of each modem slot as the bus object "cellular", method "status".
#pragma once

// Main process, first action: starts the collector and bus threads. They wait
// for configure_status_threads() before binding anything; never joined.
void start_status_threads();

// Main process, once the configuration is read: hands the threads the status
// port, the bus socket and the AT port of each slot, and waits (at most a few
// seconds) until both have tried to bind, so a later user change cannot
// leave them without permission. Later calls do nothing.
void configure_status_threads();

// Modem handler: creates the publisher socket connected to the status port.
void init_status_publisher();

// Modem handler: polls the modem's status and publishes it with name as device.
void publish_modem_status(const char *name);
