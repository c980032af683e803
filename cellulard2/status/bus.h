// The local system bus: objects with named methods served on a Unix stream
// socket, and the client call. It stands in for the device's bus broker and
// client library; callers use only this header, so the real client can
// replace it. Frames: 4-byte big-endian length, then one JSON object.
#pragma once

#include <cstddef>
#include <json-c/json.h>

enum bus_status {
    BUS_OK = 0,
    BUS_INVALID_COMMAND = 1,
    BUS_INVALID_ARGUMENT = 2,
    BUS_METHOD_NOT_FOUND = 3,
    BUS_NOT_FOUND = 4,
    BUS_NO_DATA = 5,
    BUS_PERMISSION_DENIED = 6,
    BUS_TIMEOUT = 7,
    BUS_NOT_SUPPORTED = 8,
    BUS_UNKNOWN_ERROR = 9,
    BUS_CONNECTION_FAILED = 10,
};

enum {
    BUS_FRAME_MAX = 65536,   // largest request or reply
    BUS_MAX_CLIENTS = 16,
    BUS_OBJECTS_MAX = 8,
};

const char *bus_status_text(int status);

// A method gets the call's arguments (an object, maybe empty) and sets
// *reply to a new object (or leaves it null); returns a bus_status.
typedef int (*bus_method_handler)(json_object *arguments, json_object **reply);

struct bus_method {
    const char *name;
    bus_method_handler handler;
};

struct bus_object {
    const char *name;
    const bus_method *methods;
    int method_count;
};

struct bus_server;

// Listens on path. A stale socket left at path is replaced; any other file,
// or a socket someone still serves, is left alone and fails the call.
// Null with the reason in error.
bus_server *bus_server_open(const char *path, char *error, size_t error_size);
// The object and its methods must outlive the server. 1 on success.
int bus_add_object(bus_server *server, const bus_object *object);
// Serves requests for up to timeout_ms (-1: until a request was served).
// Returns the number of requests answered, -1 when the server is broken.
int bus_server_run(bus_server *server, int timeout_ms);
// Replies waiting to be sent, all clients together (not while bus_server_run runs).
size_t bus_server_queued_bytes(const bus_server *server);
// Closes every connection and removes the socket file.
void bus_server_close(bus_server *server);

// Calls object/method at the server on path. arguments may be null.
// On BUS_OK *reply holds the reply object (maybe null); the caller puts it.
int bus_call(const char *path, const char *object, const char *method, json_object *arguments, int timeout_ms,
             json_object **reply);
