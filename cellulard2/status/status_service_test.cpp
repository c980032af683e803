// The status road inside one process: publisher -> real ZeroMQ -> collector
// thread -> table -> bus thread -> client, plus the modem list and the
// channel's own checks.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include "foundation/settings.h"
#include "status/bus.h"
#include "status/channel.h"
#include "status/modem_list.h"
#include "status/status.h"
#include "status/status_service.h"
#include "support/engine_poll.h"
#include "support/temp_dir.h"

namespace {

// The stream's destructor closes the file on return, so the caller can open it at once. An
// existing file is emptied first, which lets a loop reuse one path.
bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path);
    f << text;
    return bool(f);
}

// The port text is a marker: the table must end up with the configured port or none, so seeing
// this text there would mean the sender's port was taken over.
cellular_status_entry entry_for(const char *device, int rssi)
{
    cellular_status_entry e;
    status_entry_clear(e);
    snprintf(e.device, sizeof e.device, "%s", device);
    e.rssi = rssi;
    snprintf(e.imei, sizeof e.imei, "356938035643809");
    snprintf(e.port, sizeof e.port, "/dev/from-the-handler");
    return e;
}

// The records of the cellular/status reply at socket; false when the call fails.
bool status_records(const std::string &socket, json_object **records)
{
    // The caller owns *records and releases it with json_object_put, also after false: a message
    // that parses to something other than an array is still handed out.
    json_object *reply = nullptr;
    *records = nullptr;
    if (bus_call(socket.c_str(), "cellular", "status", nullptr, 2000, &reply) != BUS_OK || !reply)
        return false;
    json_object *message = nullptr;
    // The message is a string that itself holds JSON text, so it is parsed a second time. A
    // missing message or one of another type leaves *records null, and the result is false.
    if (json_object_object_get_ex(reply, "message", &message) &&
        json_object_is_type(message, json_type_string))
        *records = json_tokener_parse(json_object_get_string(message));
    // Parsing built a separate object tree, so the records outlive the reply released here.
    json_object_put(reply);
    return *records && json_object_is_type(*records, json_type_array);
}

// A missing key and a JSON null both give the missing value, since json-c represents null as a
// null pointer. The default of -9999 lies outside the rssi values these tests send.
int record_int(json_object *record, const char *key, int missing = -9999)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(record, key, &v) || !v)
        return missing;
    return json_object_get_int(v);
}

// Returns an empty string for a missing key or a JSON null, so a caller cannot tell either from an
// empty text.
std::string record_text(json_object *record, const char *key)
{
    json_object *v = nullptr;
    return json_object_object_get_ex(record, key, &v) && v ? json_object_get_string(v) : "";
}

TEST(StatusService, PublishedStatusReachesTheBusReply)
{
    std::string dir = make_temp_dir("cd2-status");
    ASSERT_FALSE(dir.empty());
    status_service_settings settings;
    // Port 0 leaves the choice of a free port to the system; the number actually bound is read
    // back with status_collector_port().
    settings.port = 0;
    settings.socket_path = dir + "/cellular.sock";
    snprintf(settings.ports[0], STATUS_PORT_TEXT, "/dev/ttyUSB2");
    // An empty port keeps the second slot out of the bus reply. The reply therefore stays at one
    // record even after data for LTE2 has reached the table.
    settings.ports[1][0] = 0;

    start_status_threads();
    configure_status_threads_with(settings);
    // Both binds were tried before configure returned.
    int port = status_collector_port();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(status_bus_serving());

    // Before any message: one record, the slot with an AT port, nothing known.
    json_object *records = nullptr;
    ASSERT_TRUE(status_records(settings.socket_path, &records));
    ASSERT_EQ(json_object_array_length(records), 1u);
    json_object *lte1 = json_object_array_get_idx(records, 0);
    EXPECT_EQ(record_text(lte1, "device"), "LTE1");
    EXPECT_EQ(record_text(lte1, "port"), "/dev/ttyUSB2");
    // The default coming back shows that the record carries no rssi at all, rather than a zero
    // that would look like a measurement.
    EXPECT_EQ(record_int(lte1, "rssi"), -9999);
    json_object_put(records);

    status_channel publisher;
    ASSERT_TRUE(status_channel_connect(publisher, port));
    // A raw peer sending what no handler sends must not disturb the collector.
    void *raw = zmq_socket(publisher.context, ZMQ_PUB);
    std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(zmq_connect(raw, endpoint.c_str()), 0);

    int rssi = -73;
    bool seen = poll_until(
        [&] {
            // Publish until the subscription has arrived; the newest message wins.
            zmq_send(raw, "cellular/data", 13, ZMQ_SNDMORE);
            // Right topic, wrong type: rssi is a string here. The explicit length of 30 leaves out
            // the literal's terminating zero, as do the other lengths in this block.
            zmq_send(raw, "{\"device\":\"LTE1\",\"rssi\":\"bad\"}", 30, 0);
            // ZeroMQ subscriptions match by prefix, so this topic also passes a filter for
            // cellular/data. Only a comparison of the whole topic keeps the -99 out of the table.
            zmq_send(raw, "cellular/datax", 14, ZMQ_SNDMORE);
            zmq_send(raw, "{\"device\":\"LTE1\",\"rssi\":-99}", 28, 0);
            // Without ZMQ_SNDMORE the message ends after the topic, so a receiver that expects a
            // second part finds none.
            zmq_send(raw, "cellular/data", 13, 0);
            // LTE2 goes out ahead of LTE1 on the same socket, and ZeroMQ keeps the order of one
            // publisher's messages.
            status_channel_publish(publisher, entry_for("LTE2", -51));
            status_channel_publish(publisher, entry_for("LTE1", rssi));
            json_object *r = nullptr;
            // The length test guards the index access behind it. A round that asks before the
            // collector has stored -73 just returns false and is tried again.
            bool ok = status_records(settings.socket_path, &r) && json_object_array_length(r) == 1 &&
                      record_int(json_object_array_get_idx(r, 0), "rssi") == rssi;
            // r is still null when the call failed; json_object_put accepts null.
            json_object_put(r);
            return ok;
        },
        5000);
    ASSERT_TRUE(seen);
    cellular_status_table table = status_table_snapshot();
    EXPECT_EQ(table.has_data[0], 1);
    EXPECT_EQ(table.has_data[1], 1);
    // The port is the main process's own, never the sender's.
    EXPECT_STREQ(table.entry[0].port, "/dev/ttyUSB2");
    // This slot has no configured port, so it stays empty although the LTE2 message named one.
    EXPECT_STREQ(table.entry[1].port, "");
    EXPECT_STREQ(table.entry[0].imei, "356938035643809");

    // Later configuration calls change nothing.
    status_service_settings other = settings;
    other.socket_path = dir + "/other.sock";
    configure_status_threads_with(other);
    // Binds are tried before configure returns, so the missing socket file already proves that the
    // second settings were ignored; no wait is needed.
    EXPECT_NE(access(other.socket_path.c_str(), F_OK), 0);

    // This socket was created in the publisher's context, so it is closed first: terminating a
    // ZeroMQ context waits until all its sockets are closed.
    zmq_close(raw);
    status_channel_close(publisher);
    remove_tree(dir);
}

// Signals are for the engine thread: a status thread that took SIGCONT or
// SIGTERM would leave the engine asleep.
TEST(StatusService, ThreadsBlockTheEngineSignals)
{
    start_status_threads();
    // signal() returns the previous disposition, so SIG_IGN as the result shows that SIGPIPE was
    // already ignored before this call.
    EXPECT_EQ(signal(SIGPIPE, SIG_IGN), SIG_IGN);
    // Entries under /proc/self/task are named by kernel thread id, so the test's own thread has to
    // be recognised by gettid, not by a pthread handle.
    pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    DIR *tasks = opendir("/proc/self/task");
    ASSERT_NE(tasks, nullptr);
    int others = 0;
    while (dirent *d = readdir(tasks)) {
        if (d->d_name[0] == '.' || atoi(d->d_name) == self)
            continue;
        std::ifstream status(std::string("/proc/self/task/") + d->d_name + "/status");
        std::string line;
        // Stays 0 if the status file cannot be read or has no SigBlk line, which fails every
        // signal check below instead of passing unnoticed.
        unsigned long long blocked = 0;
        while (std::getline(status, line))
            if (line.compare(0, 7, "SigBlk:") == 0)
                blocked = strtoull(line.c_str() + 7, nullptr, 16);
        // SigBlk is a hexadecimal mask in which signal n has bit n - 1. SIGTERM is 15, so its bit
        // is 1 << 14, or 0x4000.
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGCONT, SIGCHLD, SIGALRM})
            EXPECT_TRUE(blocked & (1ULL << (sig - 1))) << "thread " << d->d_name << " signal " << sig;
        others++;
    }
    closedir(tasks);
    // A lower bound, not an exact count: there are the collector and the bus thread, and ZeroMQ
    // runs threads of its own. It also keeps the loop from passing with nothing checked.
    EXPECT_GE(others, 2);
}

// The engine may end before or after its configuration: the never-joined
// threads must not hold up exit() in either state.
TEST(StatusService, ProcessEndsWhateverStateTheThreadsAreIn)
{
    std::string dir = make_temp_dir("cd2-status");
    for (int configure : {0, 1}) {
        // exit() ends the process that calls it, so each state gets a child of its own and the
        // parent only watches.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            start_status_threads();
            if (configure) {
                status_service_settings settings;
                settings.port = 0;
                settings.socket_path = dir + "/exit.sock";
                settings.ports[0][0] = settings.ports[1][0] = 0;
                configure_status_threads_with(settings);
            }
            // exit() rather than _exit(): exit handlers and static destructors run while the
            // status threads are still alive. The codes 3 and 4 differ from the usual 0 and 1, so
            // another way of ending is not taken for success.
            exit(configure ? 3 : 4);
        }
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child still runs, so a child stuck in exit()
        // costs the time limit and does not hang the test.
        bool ended = poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 5000);
        // Only a child that has not been reaped is killed and waited for; its pid is still valid
        // here. The status then reports a signal, so both expectations below fail.
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(ended) << "configured " << configure;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (configure ? 3 : 4))
            << "configured " << configure;
    }
    remove_tree(dir);
}

TEST(StatusChannel, SecondBindOfAPortFails)
{
    status_channel first, second;
    char error[256];
    int port = status_channel_bind(first, 0, error, sizeof error);
    ASSERT_GT(port, 0) << error;
    // A return of 0 means failure; a successful bind returns the port number.
    EXPECT_EQ(status_channel_bind(second, port, error, sizeof error), 0);
    EXPECT_NE(strstr(error, "cannot bind"), nullptr) << error;
    // A failed bind leaves no socket behind, so only the first channel is closed.
    EXPECT_EQ(second.socket, nullptr);
    status_channel_close(first);
}

// One message per handler pass: none may be lost while the collector keeps up.
TEST(StatusChannel, EveryMessageSentOneAtATimeArrives)
{
    status_channel sub, pub;
    char error[256];
    int port = status_channel_bind(sub, 0, error, sizeof error);
    ASSERT_GT(port, 0) << error;
    ASSERT_TRUE(status_channel_connect(pub, port));
    cellular_status_entry e = entry_for("LTE1", -51);
    char text[STATUS_MESSAGE_MAX + 1];
    size_t length = 0;
    // A PUB socket drops what it sends before the subscription has reached it. The message is
    // therefore repeated until one gets through, and only then does counting make sense.
    ASSERT_TRUE(poll_until(
        [&] {
            status_channel_publish(pub, e);
            return status_channel_receive(sub, 10, text, sizeof text, &length) == 1;
        },
        5000));
    // Several warm-up messages may have been sent before the first was read. Left in the queue,
    // one would pass as message 0, which also carries -51, and then fail message 1, which expects
    // -52.
    while (status_channel_receive(sub, 50, text, sizeof text, &length) == 1) {
    }
    for (int i = 0; i < 300; i++) {
        // Runs from -51 down to -110 and starts again at i = 60. Neighbouring messages always
        // differ, so a lost or repeated one shows up as a wrong rssi.
        e.rssi = -51 - i % 60;
        ASSERT_TRUE(status_channel_publish(pub, e));
        ASSERT_EQ(status_channel_receive(sub, 2000, text, sizeof text, &length), 1) << "message " << i;
        cellular_status_entry got;
        ASSERT_TRUE(status_entry_from_message(text, length, got, error, sizeof error)) << error;
        ASSERT_EQ(got.rssi, e.rssi) << "message " << i;
    }
    status_channel_close(pub);
    status_channel_close(sub);
}

TEST(ModemList, AtPortsOfTheSlots)
{
    std::string dir = make_temp_dir("cd2-status");
    // readable is the expected return value. A slot with an entry of the wrong type is merely left
    // empty and the list still counts as read; a modem_table that is not an object, or text that
    // is not JSON, fails the whole read.
    const struct {
        const char *text;
        int readable;
        const char *lte1, *lte2;
    } cases[] = {
        {"{\"modem_table\":{\"LTE1\":{\"at\":\"/dev/ttyUSB2\",\"modem\":\"/dev/ttyUSB3\"},"
         "\"LTE2\":{\"at\":\"/dev/ttyUSB6\"}}}",
         1, "/dev/ttyUSB2", "/dev/ttyUSB6"},
        {"{\"modem_table\":{\"LTE2\":{\"at\":\"/dev/ttyUSB6\"}}}", 1, "", "/dev/ttyUSB6"},
        {"{\"modem_table\":{\"LTE1\":{\"at\":5},\"LTE2\":\"x\"}}", 1, "", ""},
        {"{\"modem_table\":[]}", 0, "", ""},
        {"not json", 0, "", ""},
    };
    for (const auto &c : cases) {
        std::string path = dir + "/modems.json";
        ASSERT_TRUE(write_file(path, c.text));
        // Fresh and uninitialised in each round, so the empty strings expected from unreadable
        // lists must have been written by read_modem_list itself.
        char ports[STATUS_SLOTS][STATUS_PORT_TEXT];
        char error[300];
        EXPECT_EQ(read_modem_list(path.c_str(), ports, error, sizeof error), c.readable) << c.text;
        EXPECT_STREQ(ports[0], c.lte1) << c.text;
        EXPECT_STREQ(ports[1], c.lte2) << c.text;
    }
    remove_tree(dir);
}

TEST(ModemList, ConfiguredDeviceFillsWhatTheListLacks)
{
    std::string dir = make_temp_dir("cd2-status");
    set_defaults();
    // The devices are entered in the opposite order to the slots: index 0 holds LTE2, which
    // belongs in ports[1]. A match by position instead of by name would swap the two results.
    snprintf(device_settings[0].name, sizeof device_settings[0].name, "LTE2");
    snprintf(device_settings[0].device, sizeof device_settings[0].device, "/dev/pts/7");
    snprintf(device_settings[1].name, sizeof device_settings[1].name, "LTE1");
    snprintf(device_settings[1].device, sizeof device_settings[1].device, "/dev/pts/9");
    char ports[STATUS_SLOTS][STATUS_PORT_TEXT];

    resolve_status_ports((dir + "/missing.json").c_str(), ports);
    EXPECT_STREQ(ports[0], "/dev/pts/9");
    EXPECT_STREQ(ports[1], "/dev/pts/7");

    std::string path = dir + "/modems.json";
    ASSERT_TRUE(write_file(path, "{\"modem_table\":{\"LTE1\":{\"at\":\"/dev/ttyUSB2\"}}}"));
    // The list has a port for LTE1, which wins over /dev/pts/9. It says nothing about LTE2, so
    // that slot keeps the configured /dev/pts/7.
    resolve_status_ports(path.c_str(), ports);
    EXPECT_STREQ(ports[0], "/dev/ttyUSB2");
    EXPECT_STREQ(ports[1], "/dev/pts/7");
    // device_settings is global; resetting it keeps these devices out of tests that run later in
    // the same process.
    set_defaults();
    remove_tree(dir);
}

}   // namespace
