// The modem port itself: opening a serial tty (raw 8N1, the configured speed
// and flow control) or a TCP connection, and the raw byte edge of the link
// (poll-based waits with time-outs, never busy loops). Internal to modem/.
#pragma once

#include <cstddef>

struct tcp_address {
    char host[256];
    char port[16];
};

// 1 when device is "@host:port" or "host:port" (filled into address), else 0.
int parse_tcp_device(const char *device, tcp_address *address);
// Speed constant of termios for a baud rate, or 0 when unsupported.
unsigned baud_constant(int baudrate);

// One attempt to open the current modem's port; the descriptor or -1 with the
// reason in error (size bytes).
int open_modem_port(char *error, size_t size);

// Waits up to timeout_ms for input; 1 readable, 0 time-out, -1 hang-up or error,
// -2 interrupted by a signal.
int port_wait_readable(int fd, int timeout_ms);
// Reads what is there (never blocks); bytes read, 0 nothing yet, -1 the line is gone.
long port_read_available(int fd, char *buffer, size_t size);
// Writes everything within timeout_ms (flow control may hold it); 1 or 0 (errno set).
int port_write_all(int fd, const char *data, size_t size, int timeout_ms);
// Throws away input that is waiting on the port.
void port_discard_input(int fd);
// Counts the openings of the port: a change tells that the line was lost and opened again.
extern unsigned modem_port_openings;
// 1 when the current modem's port is a TCP connection.
int port_is_tcp();

// Drops output kept for the next answer: the line it came from is closed.
void forget_carried_input();
