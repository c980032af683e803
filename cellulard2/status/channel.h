// The status channel over ZeroMQ: a publisher that connects to the status
// port and sends a topic frame and a JSON frame, and a subscriber bound on
// loopback that receives them. Sockets never block the caller.
#pragma once

#include <cstddef>

#include "status/status_entry.h"

// Largest JSON frame accepted by the subscriber.
enum { STATUS_MESSAGE_MAX = 16384 };

struct status_channel {
    void *context = nullptr;
    void *socket = nullptr;
};

// PUB socket connected to tcp://localhost:port. 1 on success, 0 with a log line.
int status_channel_connect(status_channel &channel, int port);
// One status message; 1 when queued, 0 when dropped (logged at level 7).
int status_channel_publish(status_channel &channel, const cellular_status_entry &entry);

// SUB socket for the status topic bound on 127.0.0.1:port (0: a free port).
// Returns the bound port, or 0 with the reason in error.
int status_channel_bind(status_channel &channel, int port, char *error, size_t error_size);
// Waits up to timeout_ms for one message; its JSON frame goes to text.
// 1 a message, 0 nothing in time, -1 a malformed message (reason in text).
int status_channel_receive(status_channel &channel, int timeout_ms, char *text, size_t size, size_t *length);

// Closes the socket and ends the context; only in the process that made them.
void status_channel_close(status_channel &channel);
