#include "status/bus.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "foundation/sys.h"

namespace {

const int client_idle_ms = 10000;
// Replies waiting for a client that does not read: above this no more of its
// requests are read or answered, so it cannot make the daemon grow.
const size_t client_output_limit = 64 * 1024;

struct bus_client {
    int fd = -1;
    std::string in;
    std::string out;
    bool closing = false;   // peer finished sending: close once out is written
    long long last_active = 0;
};

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void close_fd(int fd)
{
    if (fd >= 0)
        (void)sys_close(fd);   // a socket being given up has nothing left to report
}

// Fills addr for path; 0 when the path does not fit.
int make_address(const char *path, sockaddr_un &addr)
{
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (!path[0] || strlen(path) >= sizeof addr.sun_path)
        return 0;
    memcpy(addr.sun_path, path, strlen(path));
    return 1;
}

std::string frame_of(json_object *obj)
{
    const char *text =
        json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    uint32_t length = htonl(static_cast<uint32_t>(strlen(text)));
    std::string frame(reinterpret_cast<const char *>(&length), 4);
    frame += text;
    return frame;
}

// The JSON object in text, or null when text is not exactly one object.
json_object *parse_object(const char *text, size_t length)
{
    json_tokener *tok = json_tokener_new();
    json_object *obj = json_tokener_parse_ex(tok, text, static_cast<int>(length));
    bool whole = obj && static_cast<size_t>(tok->char_offset) == length;
    json_tokener_free(tok);
    if (!whole || !json_object_is_type(obj, json_type_object)) {
        json_object_put(obj);
        return nullptr;
    }
    return obj;
}

// Length of the frame at the start of buffer: 0 incomplete, -1 invalid.
long frame_length(const std::string &buffer)
{
    if (buffer.size() < 4)
        return 0;
    uint32_t length;
    memcpy(&length, buffer.data(), 4);
    length = ntohl(length);
    if (length == 0 || length > BUS_FRAME_MAX)
        return -1;
    return buffer.size() >= 4 + length ? static_cast<long>(length) : 0;
}

}   // namespace

struct bus_server {
    int listen_fd = -1;
    std::string path;
    ino_t inode = 0;
    dev_t device = 0;
    const bus_object *objects[BUS_OBJECTS_MAX];
    int object_count = 0;
    bus_client clients[BUS_MAX_CLIENTS];
};

const char *bus_status_text(int status)
{
    static const char *const texts[] = {
        "Success",           "Invalid command",   "Invalid argument",
        "Method not found",  "Not found",         "No response",
        "Permission denied", "Request timed out", "Operation not supported",
        "Unknown error",     "Connection failed",
    };
    if (status < 0 || status >= static_cast<int>(sizeof texts / sizeof texts[0]))
        return "Unknown error";
    return texts[status];
}

bus_server *bus_server_open(const char *path, char *error, size_t error_size)
{
    error[0] = 0;
    sockaddr_un addr;
    if (!make_address(path, addr)) {
        snprintf(error, error_size, "bus socket path \"%.200s\" is empty or too long", path);
        return nullptr;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        snprintf(error, error_size, "socket: %s", strerror(errno));
        return nullptr;
    }
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    if (rc != 0 && errno == EADDRINUSE) {
        // Only a socket that nobody answers on any more is ours to replace.
        struct stat st;
        if (sys_lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode)) {
            snprintf(error, error_size, "%.200s exists and is not a socket", path);
            close_fd(fd);
            return nullptr;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int served = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        int refused = !served && errno == ECONNREFUSED;
        close_fd(probe);
        if (!refused) {
            snprintf(error, error_size, "%.200s is in use by another server", path);
            close_fd(fd);
            return nullptr;
        }
        sys_unlink_quietly(path);   // the bind below reports what is still wrong
        rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    }
    if (rc != 0) {
        snprintf(error, error_size, "bind(%.200s): %s", path, strerror(errno));
        close_fd(fd);
        return nullptr;
    }
    struct stat st;
    if (sys_chmod(path, 0600) != 0 || listen(fd, 16) != 0 || sys_lstat(path, &st) != 0) {
        snprintf(error, error_size, "listen(%.200s): %s", path, strerror(errno));
        close_fd(fd);
        sys_unlink_quietly(path);
        return nullptr;
    }
    bus_server *server = new bus_server;
    server->listen_fd = fd;
    server->path = path;
    server->inode = st.st_ino;
    server->device = st.st_dev;
    return server;
}

int bus_add_object(bus_server *server, const bus_object *object)
{
    if (!server || server->object_count >= BUS_OBJECTS_MAX)
        return 0;
    for (int i = 0; i < server->object_count; i++)
        if (strcmp(server->objects[i]->name, object->name) == 0)
            return 0;
    server->objects[server->object_count++] = object;
    return 1;
}

namespace {

// Reply frame for one request frame.
std::string handle_request(bus_server *server, const char *text, size_t length)
{
    int status = BUS_INVALID_COMMAND;
    json_object *data = nullptr;
    json_object *request = parse_object(text, length);
    json_object *object_name = nullptr, *method_name = nullptr, *arguments = nullptr;
    if (request && json_object_object_get_ex(request, "object", &object_name) &&
        json_object_is_type(object_name, json_type_string) &&
        json_object_object_get_ex(request, "method", &method_name) &&
        json_object_is_type(method_name, json_type_string)) {
        status = BUS_NOT_FOUND;
        const bus_object *object = nullptr;
        for (int i = 0; i < server->object_count; i++)
            if (strcmp(server->objects[i]->name, json_object_get_string(object_name)) == 0)
                object = server->objects[i];
        const bus_method *method = nullptr;
        if (object) {
            status = BUS_METHOD_NOT_FOUND;
            for (int i = 0; i < object->method_count; i++)
                if (strcmp(object->methods[i].name, json_object_get_string(method_name)) == 0)
                    method = &object->methods[i];
        }
        bool has_arguments = json_object_object_get_ex(request, "data", &arguments) && arguments;
        if (method && has_arguments && !json_object_is_type(arguments, json_type_object)) {
            status = BUS_INVALID_ARGUMENT;
        } else if (method) {
            json_object *empty = has_arguments ? nullptr : json_object_new_object();
            status = method->handler(has_arguments ? arguments : empty, &data);
            json_object_put(empty);
        }
    }
    json_object_put(request);
    json_object *reply = json_object_new_object();
    json_object_object_add(reply, "status", json_object_new_int(status));
    if (data)
        json_object_object_add(reply, "data", data);
    std::string frame = frame_of(reply);
    json_object_put(reply);
    if (frame.size() - 4 > BUS_FRAME_MAX) {
        reply = json_object_new_object();
        json_object_object_add(reply, "status", json_object_new_int(BUS_UNKNOWN_ERROR));
        frame = frame_of(reply);
        json_object_put(reply);
    }
    return frame;
}

void drop_client(bus_client &client)
{
    close_fd(client.fd);
    client = bus_client();
}

// Reads what the client sent into its input buffer.
void read_input(bus_client &client)
{
    char buffer[4096];
    for (;;) {
        ssize_t n = recv(client.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            client.in.append(buffer, static_cast<size_t>(n));
            if (client.in.size() > BUS_FRAME_MAX + 4)
                break;
            continue;
        }
        if (n == 0)
            client.closing = true;
        else if (errno == EINTR)
            continue;
        else if (errno != EAGAIN && errno != EWOULDBLOCK)
            client.closing = true;
        break;
    }
}

// Answers the whole requests in the input buffer while the client's unsent
// replies stay below the limit; returns the count.
int answer_requests(bus_server *server, bus_client &client)
{
    int served = 0;
    while (client.out.size() < client_output_limit) {
        long length = frame_length(client.in);
        if (length < 0) {
            // Not our framing: nothing sensible can follow on this stream.
            client.in.clear();
            client.closing = true;
            break;
        }
        if (length == 0)
            break;
        client.out += handle_request(server, client.in.data() + 4, static_cast<size_t>(length));
        client.in.erase(0, 4 + static_cast<size_t>(length));
        served++;
    }
    return served;
}

// Sends what a non-blocking socket takes now, without SIGPIPE (so neither
// sys_write_full nor the port's loop serves); returns the bytes sent and sets
// *gone when the peer is gone.
size_t send_ready(int fd, const char *data, size_t size, int *gone)
{
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0)
            sent += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else {
            *gone = !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
            break;
        }
    }
    return sent;
}

// Sends what the socket takes; returns the bytes sent.
size_t flush_output(bus_client &client)
{
    int gone = 0;
    size_t sent = send_ready(client.fd, client.out.data(), client.out.size(), &gone);
    client.out.erase(0, sent);
    if (gone) {
        client.out.clear();   // peer gone
        client.in.clear();
        client.closing = true;
    }
    return sent;
}

// Answers and sends until the requests are done or the client stops taking replies.
int serve_client(bus_server *server, bus_client &client)
{
    int served = 0;
    for (;;) {
        served += answer_requests(server, client);
        if (flush_output(client) == 0 || client.out.size() >= client_output_limit)
            return served;
    }
}

}   // namespace

int bus_server_run(bus_server *server, int timeout_ms)
{
    if (!server || server->listen_fd < 0)
        return -1;
    long long deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : 0;
    int served = 0;
    for (;;) {
        pollfd fds[1 + BUS_MAX_CLIENTS];
        int index_of[1 + BUS_MAX_CLIENTS];
        int count = 0;
        int free_slot = -1;
        for (int i = 0; i < BUS_MAX_CLIENTS; i++) {
            bus_client &c = server->clients[i];
            if (c.fd < 0) {
                if (free_slot < 0)
                    free_slot = i;
                continue;
            }
            bool reading = !c.closing && c.out.size() < client_output_limit;
            fds[count] = pollfd{c.fd, static_cast<short>(reading ? POLLIN : 0), 0};
            if (!c.out.empty())
                fds[count].events |= POLLOUT;
            index_of[count++] = i;
        }
        // While every slot is taken new callers wait in the listen backlog.
        if (free_slot >= 0) {
            fds[count] = pollfd{server->listen_fd, POLLIN, 0};
            index_of[count++] = -1;
        }
        long long now = now_ms();
        int wait = 1000;
        if (timeout_ms >= 0)
            wait = static_cast<int>(deadline <= now ? 0 : (deadline - now < 1000 ? deadline - now : 1000));
        int ready = poll(fds, static_cast<nfds_t>(count), wait);
        if (ready < 0 && errno != EINTR)
            return -1;
        now = now_ms();
        for (int k = 0; ready > 0 && k < count; k++) {
            if (!fds[k].revents)
                continue;
            if (index_of[k] < 0) {
                int fd = accept4(server->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    bus_client &c = server->clients[free_slot];
                    c = bus_client();
                    c.fd = fd;
                    c.last_active = now;
                }
                continue;
            }
            bus_client &c = server->clients[index_of[k]];
            c.last_active = now;
            if (fds[k].revents & (POLLIN | POLLHUP | POLLERR))
                read_input(c);
            served += serve_client(server, c);
        }
        for (bus_client &c : server->clients)
            if (c.fd >= 0 && ((c.closing && c.out.empty()) || now - c.last_active > client_idle_ms))
                drop_client(c);
        if (timeout_ms < 0 ? served > 0 : now >= deadline)
            return served;
    }
}

size_t bus_server_queued_bytes(const bus_server *server)
{
    size_t bytes = 0;
    if (server)
        for (const bus_client &c : server->clients)
            bytes += c.out.size();
    return bytes;
}

void bus_server_close(bus_server *server)
{
    if (!server)
        return;
    for (bus_client &c : server->clients)
        if (c.fd >= 0)
            drop_client(c);
    close_fd(server->listen_fd);
    // Remove the socket only while it is still the one this server made.
    struct stat st;
    if (sys_lstat(server->path.c_str(), &st) == 0 && st.st_ino == server->inode && st.st_dev == server->device)
        sys_unlink_quietly(server->path.c_str());
    delete server;
}

namespace {

// Waits for fd to be ready for events until deadline; 1 ready, 0 time out, -1 error.
int wait_ready(int fd, short events, long long deadline)
{
    for (;;) {
        long long left = deadline - now_ms();
        if (left <= 0)
            return 0;
        pollfd p{fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0)
            return 1;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

}   // namespace

int bus_call(const char *path, const char *object, const char *method, json_object *arguments, int timeout_ms,
             json_object **reply)
{
    *reply = nullptr;
    sockaddr_un addr;
    if (!make_address(path, addr))
        return BUS_CONNECTION_FAILED;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return BUS_CONNECTION_FAILED;
    long long deadline = now_ms() + (timeout_ms > 0 ? timeout_ms : 30000);
    // A full backlog answers EAGAIN on a non-blocking Unix socket: try again.
    while (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (errno != EAGAIN && errno != EINTR) {
            close_fd(fd);
            return BUS_CONNECTION_FAILED;
        }
        if (now_ms() >= deadline) {
            close_fd(fd);
            return BUS_TIMEOUT;
        }
        sys_nap_usec(10000);
    }
    json_object *request = json_object_new_object();
    json_object_object_add(request, "object", json_object_new_string(object));
    json_object_object_add(request, "method", json_object_new_string(method));
    if (arguments)
        json_object_object_add(request, "data", json_object_get(arguments));
    std::string out = frame_of(request);
    json_object_put(request);
    if (out.size() - 4 > BUS_FRAME_MAX) {
        close_fd(fd);
        return BUS_INVALID_ARGUMENT;
    }
    size_t sent = 0;
    int gone = 0;
    while ((sent += send_ready(fd, out.data() + sent, out.size() - sent, &gone)) < out.size() && !gone) {
        int r = wait_ready(fd, POLLOUT, deadline);
        if (r <= 0) {
            close_fd(fd);
            return r == 0 ? BUS_TIMEOUT : BUS_CONNECTION_FAILED;
        }
    }
    if (gone) {
        close_fd(fd);
        return BUS_CONNECTION_FAILED;
    }
    std::string in;
    long length = 0;
    while ((length = frame_length(in)) == 0) {
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            in.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            int r = wait_ready(fd, POLLIN, deadline);
            if (r <= 0) {
                close_fd(fd);
                return r == 0 ? BUS_TIMEOUT : BUS_CONNECTION_FAILED;
            }
        } else {
            close_fd(fd);
            return BUS_CONNECTION_FAILED;   // closed before a whole reply
        }
    }
    close_fd(fd);
    json_object *answer = length > 0 ? parse_object(in.data() + 4, static_cast<size_t>(length)) : nullptr;
    json_object *status = nullptr, *data = nullptr;
    if (!answer || !json_object_object_get_ex(answer, "status", &status) ||
        !json_object_is_type(status, json_type_int)) {
        json_object_put(answer);
        return BUS_UNKNOWN_ERROR;
    }
    int result = json_object_get_int(status);
    if (result == BUS_OK && json_object_object_get_ex(answer, "data", &data) && data &&
        json_object_is_type(data, json_type_object))
        *reply = json_object_get(data);
    json_object_put(answer);
    return result;
}
