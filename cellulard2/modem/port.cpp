#include "modem/port.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "foundation/timing.h"

namespace {

const int CONNECT_TIMEOUT_MS = 10000;

int open_serial(const char *path, char *error, size_t size)
{
    device_settings_record &dev = current_device();
    unsigned speed = baud_constant(dev.baudrate);
    if (!speed) {
        snprintf(error, size, "unsupported baudrate %i", dev.baudrate);
        return -1;
    }
    unique_fd port(sys_open(path, O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (!port) {
        snprintf(error, size, "%s", sys_error());
        return -1;
    }
    int fd = port.get();
    termios tio;
    if (tcgetattr(fd, &tio) != 0) {
        snprintf(error, size, "tcgetattr(%s): %s", path, strerror(errno));
        return -1;
    }
    cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    if (dev.rtscts)
        tio.c_cflag |= CRTSCTS;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        snprintf(error, size, "tcsetattr(%s): %s", path, strerror(errno));
        return -1;
    }
    tcflush(fd, TCIOFLUSH);
    return port.release();
}

int connect_with_timeout(int fd, const sockaddr *addr, socklen_t len, char *error, size_t size)
{
    if (connect(fd, addr, len) == 0)
        return 1;
    if (errno != EINPROGRESS && errno != EINTR) {
        snprintf(error, size, "connect: %s", strerror(errno));
        return 0;
    }
    int64_t deadline = time_usec() + CONNECT_TIMEOUT_MS * 1000LL;
    for (;;) {
        int left = static_cast<int>((deadline - time_usec()) / 1000);
        if (left <= 0) {
            snprintf(error, size, "connect: timed out");
            return 0;
        }
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) {
            if (terminate) {
                snprintf(error, size, "connect: interrupted");
                return 0;
            }
            continue;
        }
        if (r <= 0)
            continue;
        int soerr = 0;
        socklen_t soerr_len = sizeof soerr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &soerr_len);
        if (soerr) {
            snprintf(error, size, "connect: %s", strerror(soerr));
            return 0;
        }
        return 1;
    }
}

int open_tcp(const tcp_address &address, char *error, size_t size)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(address.host, address.port, &hints, &list);
    if (rc != 0) {
        snprintf(error, size, "getaddrinfo(%s:%s): %s", address.host, address.port, gai_strerror(rc));
        return -1;
    }
    int fd = -1;
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            snprintf(error, size, "socket: %s", strerror(errno));
            continue;
        }
        if (connect_with_timeout(fd, ai->ai_addr, ai->ai_addrlen, error, size))
            break;
        (void)sys_close(fd);   // the connect error is the one to report
        fd = -1;
    }
    freeaddrinfo(list);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    return fd;
}

}   // namespace

int parse_tcp_device(const char *device, tcp_address *address)
{
    // "@host:port", or "host:port" as the configuration check also accepts it; a path starts with "/".
    if (!device || !device[0] || device[0] == '/')
        return 0;
    const char *spec = device[0] == '@' ? device + 1 : device;
    const char *colon = strrchr(spec, ':');
    if (!colon || colon == spec || !colon[1])
        return 0;
    size_t host_len = static_cast<size_t>(colon - spec);
    // "[::1]:5000" names an IPv6 host.
    if (spec[0] == '[' && host_len >= 2 && spec[host_len - 1] == ']') {
        spec++;
        host_len -= 2;
    }
    if (host_len >= sizeof address->host || strlen(colon + 1) >= sizeof address->port)
        return 0;
    for (const char *p = colon + 1; *p; p++)
        if (*p < '0' || *p > '9')
            return 0;
    memcpy(address->host, spec, host_len);
    address->host[host_len] = '\0';
    copy_text(address->port, sizeof address->port, colon + 1);
    return 1;
}

unsigned baud_constant(int baudrate)
{
    static const struct {
        int rate;
        unsigned constant;
    } table[] = {
        {1200, B1200},       {2400, B2400},       {4800, B4800},     {9600, B9600},       {19200, B19200},
        {38400, B38400},     {57600, B57600},     {115200, B115200}, {230400, B230400},   {460800, B460800},
        {500000, B500000},   {576000, B576000},   {921600, B921600}, {1000000, B1000000}, {2000000, B2000000},
        {3000000, B3000000}, {4000000, B4000000},
    };
    for (auto &entry : table)
        if (entry.rate == baudrate)
            return entry.constant;
    return 0;
}

int port_is_tcp()
{
    tcp_address address;
    return parse_tcp_device(current_device().device, &address);
}

namespace {

// The kind of the port last opened, so a write makes the one call that fits it.
int known_port_fd = -1;
bool known_port_is_socket = false;

int note_port_kind(int fd, bool is_socket)
{
    known_port_fd = fd;
    known_port_is_socket = is_socket;
    return fd;
}

// A socket write must not raise SIGPIPE when the peer has gone; a tty takes write().
ssize_t port_write_some(int fd, const char *data, size_t size)
{
    if (fd == known_port_fd)
        return known_port_is_socket ? send(fd, data, size, MSG_NOSIGNAL) : write(fd, data, size);
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK)
        n = write(fd, data, size);
    return n;
}

}   // namespace

int open_modem_port(char *error, size_t size)
{
    const char *device = current_device().device;
    error[0] = '\0';
    if (!device[0]) {
        snprintf(error, size, "no device configured");
        return -1;
    }
    tcp_address address;
    if (parse_tcp_device(device, &address))
        return note_port_kind(open_tcp(address, error, size), true);
    if (device[0] == '@' || strchr(device, ':')) {
        snprintf(error, size, "device %s is not of the form @host:port", device);
        return -1;
    }
    return note_port_kind(open_serial(device, error, size), false);
}

int port_wait_readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (r < 0)
        return errno == EINTR ? -2 : -1;
    if (r == 0)
        return 0;
    if (p.revents & POLLIN)
        return 1;
    return -1;   // POLLHUP, POLLERR, POLLNVAL without data: the line is gone
}

long port_read_available(int fd, char *buffer, size_t size)
{
    for (;;) {
        ssize_t n = read(fd, buffer, size);
        if (n > 0)
            return n;
        if (n == 0)
            // A raw tty reads 0 when idle, a socket at its end; a hung-up tty fails isatty.
            return isatty(fd) ? 0 : -1;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
}

int port_write_all(int fd, const char *data, size_t size, int timeout_ms)
{
    int64_t deadline = time_usec() + static_cast<int64_t>(timeout_ms) * 1000;
    size_t done = 0;
    while (done < size) {
        ssize_t n = port_write_some(fd, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return 0;
        int left = static_cast<int>((deadline - time_usec()) / 1000);
        if (left <= 0) {
            errno = ETIMEDOUT;
            return 0;
        }
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, left);
        if (r < 0 && errno != EINTR)
            return 0;
        if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p.revents & POLLOUT)) {
            errno = EPIPE;
            return 0;
        }
    }
    return 1;
}

void port_discard_input(int fd)
{
    if (isatty(fd))
        tcflush(fd, TCIFLUSH);
    char buffer[1024];
    // Bounded: a modem that never stops talking must not hold us here.
    for (int i = 0; i < 64; i++)
        if (port_read_available(fd, buffer, sizeof buffer) <= 0)
            break;
}
