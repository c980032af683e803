/*
 * Carries status messages over ZeroMQ on the local host: the publishing side connects, the
 * subscribing side binds and reports the port it got. Both sides keep their context and socket in
 * the caller's status_channel, which must be opened before use and closed afterwards. A message is
 * two frames, the topic and then the JSON text; the receiver checks both before it reports
 * success. Publishing does not wait, and receiving waits up to the given time-out.
 */
#include "status/channel.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <zmq.h>

#include "foundation/log.h"
#include "foundation/text.h"

namespace {

// ZeroMQ starts its I/O thread with the signal mask of the caller: keep the
// engine's signals away from it so they interrupt the thread that waits.
struct signals_blocked {
    sigset_t old_mask;
    signals_blocked()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old_mask);
    }
    ~signals_blocked() { pthread_sigmask(SIG_SETMASK, &old_mask, nullptr); }
};

int open_socket(status_channel &channel, int type)
{
    // Stays in scope over both calls because libzmq starts its threads with the first socket, not
    // with the context; the destructor then restores the caller's own mask.
    signals_blocked blocked;
    channel.context = zmq_ctx_new();
    if (!channel.context)
        return 0;
    channel.socket = zmq_socket(channel.context, type);
    if (!channel.socket) {
        zmq_ctx_term(channel.context);
        channel.context = nullptr;
        return 0;
    }
    // Unsent messages are dropped at close; otherwise zmq_ctx_term could wait for a reader that
    // never comes.
    int linger = 0;
    zmq_setsockopt(channel.socket, ZMQ_LINGER, &linger, sizeof linger);
    return 1;
}

}   // namespace

int status_channel_connect(status_channel &channel, int port)
{
    if (!open_socket(channel, ZMQ_PUB)) {
        write_log(3, 0, "Cannot create the status publisher: %s", zmq_strerror(zmq_errno()));
        return 0;
    }
    // The default send limit stays: a limit of a few messages dropped status
    // messages sent one at a time (the reader's credit comes back in batches).
    char endpoint[64];
    snprintf(endpoint, sizeof endpoint, "tcp://localhost:%d", port);
    // Succeeds even when no subscriber listens yet, since libzmq connects in the background and
    // keeps trying.
    if (zmq_connect(channel.socket, endpoint) != 0) {
        write_log(3, 0, "Cannot connect the status publisher to %s: %s", endpoint, zmq_strerror(zmq_errno()));
        status_channel_close(channel);
        return 0;
    }
    return 1;
}

int status_channel_publish(status_channel &channel, const cellular_status_entry &entry)
{
    if (!channel.socket)
        return 0;
    std::string text = status_message_text(entry);
    // ZMQ_SNDMORE ties both frames into one message. A publisher without subscribers drops it and
    // the sends still succeed, so 1 does not mean that anyone received it.
    if (zmq_send(channel.socket, status_topic, strlen(status_topic), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0 ||
        zmq_send(channel.socket, text.data(), text.size(), ZMQ_DONTWAIT) < 0) {
        write_log(7, 0, "Status message of %s not sent: %s", entry.device, zmq_strerror(zmq_errno()));
        return 0;
    }
    return 1;
}

int status_channel_bind(status_channel &channel, int port, char *error, size_t error_size)
{
    error[0] = 0;
    if (!open_socket(channel, ZMQ_SUB)) {
        snprintf(error, error_size, "cannot create the socket: %s", zmq_strerror(zmq_errno()));
        return 0;
    }
    int64_t max_size = STATUS_MESSAGE_MAX;
    // A peer that sends a larger message is disconnected; the limit is set before the bind lets
    // peers in.
    zmq_setsockopt(channel.socket, ZMQ_MAXMSGSIZE, &max_size, sizeof max_size);
    zmq_setsockopt(channel.socket, ZMQ_SUBSCRIBE, status_topic, strlen(status_topic));
    char endpoint[64];
    if (port > 0)
        snprintf(endpoint, sizeof endpoint, "tcp://127.0.0.1:%d", port);
    else
        snprintf(endpoint, sizeof endpoint, "tcp://127.0.0.1:*");
    if (zmq_bind(channel.socket, endpoint) != 0) {
        snprintf(error, error_size, "cannot bind %s: %s", endpoint, zmq_strerror(zmq_errno()));
        status_channel_close(channel);
        return 0;
    }
    char bound[128];
    size_t bound_size = sizeof bound;
    if (zmq_getsockopt(channel.socket, ZMQ_LAST_ENDPOINT, bound, &bound_size) != 0) {
        snprintf(error, error_size, "cannot read the bound port: %s", zmq_strerror(zmq_errno()));
        status_channel_close(channel);
        return 0;
    }
    const char *colon = strrchr(bound, ':');
    // An endpoint ending in ":49152" gives 49152, so the return value is the port and 0 stands for
    // failure.
    return colon ? atoi(colon + 1) : 0;
}

int status_channel_receive(status_channel &channel, int timeout_ms, char *text, size_t size, size_t *length)
{
    *length = 0;
    text[0] = 0;
    zmq_pollitem_t item = {channel.socket, 0, ZMQ_POLLIN, 0};
    // A time-out and a wait cut short by a signal both return 0 with empty text.
    if (zmq_poll(&item, 1, timeout_ms) <= 0 || !(item.revents & ZMQ_POLLIN))
        return 0;
    // The subscription filters by prefix: check the whole topic frame.
    int result = 1;
    int frame = 0;
    int more = 1;
    // Reads on through the remaining frames after a mismatch, since a frame left behind would be
    // taken for the topic by the next call.
    while (more) {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        if (zmq_msg_recv(&msg, channel.socket, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&msg);
            return 0;
        }
        size_t n = zmq_msg_size(&msg);
        const char *data = static_cast<const char *>(zmq_msg_data(&msg));
        if (frame == 0) {
            if (n != strlen(status_topic) || memcmp(data, status_topic, n) != 0) {
                snprintf(text, size, "unknown topic");
                result = -1;
            }
        } else if (frame == 1 && result == 1) {
            // Equality is refused as well, to keep a byte for the terminator: a size of 8 takes at
            // most 7 bytes.
            if (n >= size) {
                snprintf(text, size, "message too long");
                result = -1;
            } else {
                memcpy(text, data, n);
                text[n] = 0;
                *length = n;
            }
        } else if (result == 1) {
            snprintf(text, size, "more than two frames");
            *length = 0;
            result = -1;
        }
        more = zmq_msg_more(&msg);
        zmq_msg_close(&msg);
        frame++;
    }
    if (result == 1 && frame < 2) {
        snprintf(text, size, "no JSON frame");
        result = -1;
    }
    return result;
}

void status_channel_close(status_channel &channel)
{
    if (channel.socket)
        zmq_close(channel.socket);
    // Comes after zmq_close, because zmq_ctx_term blocks while a socket of the context is open.
    // The nulls below make a second close do nothing.
    if (channel.context)
        zmq_ctx_term(channel.context);
    channel.socket = nullptr;
    channel.context = nullptr;
}
