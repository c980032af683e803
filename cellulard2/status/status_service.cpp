#include "status/status_service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <thread>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "status/bus.h"
#include "status/modem_list.h"
#include "status/status.h"

namespace {

// The threads are never joined: what they wait on must outlive exit(), whose
// destructors would otherwise block on (or free) a waited-on condition.
std::mutex &table_mutex = *new std::mutex;
cellular_status_table table = [] {
    cellular_status_table t;
    for (int i = 0; i < STATUS_SLOTS; i++) {
        status_entry_clear(t.entry[i]);
        copy_text(t.entry[i].device, sizeof t.entry[i].device, status_slot_names[i]);
        t.present[i] = 0;
        t.has_data[i] = 0;
    }
    return t;
}();

// Hand-over from configure_status_threads to the threads.
std::mutex &config_mutex = *new std::mutex;
std::condition_variable &config_changed = *new std::condition_variable;
bool threads_started = false;
bool configured = false;
int binds_tried = 0;
status_service_settings &config = *new status_service_settings;

std::atomic<int> collector_port{0};
std::atomic<int> bus_serving{0};

const int retry_ms = 2000;

// The first failure may come before the engine has opened its log, so the
// second is reported too; then one line every five minutes.
bool should_report_failure(int earlier_failures)
{
    return earlier_failures < 2 || earlier_failures % (300000 / retry_ms) == 0;
}

// Both threads wait here for their settings.
status_service_settings wait_for_settings()
{
    std::unique_lock<std::mutex> lock(config_mutex);
    config_changed.wait(lock, [] { return configured; });
    return config;
}

void report_bind_tried()
{
    std::lock_guard<std::mutex> lock(config_mutex);
    binds_tried++;
    config_changed.notify_all();
}

// Each thread logs the outcome of its first bind before it reports it: the
// engine forks once configure returns, and a child must not inherit the
// log's lock held by a thread that is gone.
void collector_thread()
{
    status_service_settings settings = wait_for_settings();
    status_channel channel;
    if (settings.port < 0) {
        write_log(5, 0, "Status collector off: status_port is 0");
        report_bind_tried();
        return;
    }
    for (int failures = 0;; failures++) {
        char error[256];
        int port = status_channel_bind(channel, settings.port, error, sizeof error);
        if (port > 0) {
            collector_port = port;
            write_log(failures ? 5 : 7, 0, "Status collector listening on 127.0.0.1:%d", port);
        } else if (should_report_failure(failures)) {
            // The engine runs on without the table; try again later.
            write_log(3, 0, "Status collector: %s; retrying every %d seconds", error, retry_ms / 1000);
        }
        if (failures == 0)
            report_bind_tried();
        if (port > 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(retry_ms));
    }
    for (;;)
        status_collect_one(channel, 1000);
}

const bus_method cellular_methods[] = {
    {"status", cellular_status_method},
};
const bus_object cellular_object = {"cellular", cellular_methods, 1};

void bus_thread()
{
    status_service_settings settings = wait_for_settings();
    bus_server *server = nullptr;
    for (int failures = 0;; failures++) {
        char error[300];
        server = bus_server_open(settings.socket_path.c_str(), error, sizeof error);
        if (server && !bus_add_object(server, &cellular_object)) {
            snprintf(error, sizeof error, "cannot add the object cellular");
            bus_server_close(server);
            server = nullptr;
        }
        if (server) {
            bus_serving = 1;
            write_log(failures ? 5 : 7, 0, "Status bus serving cellular on %s", settings.socket_path.c_str());
        } else if (should_report_failure(failures)) {
            write_log(3, 0, "Status bus: %s; retrying every %d seconds", error, retry_ms / 1000);
        }
        if (failures == 0)
            report_bind_tried();
        if (server)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(retry_ms));
    }
    for (;;)
        if (bus_server_run(server, 1000) < 0) {
            write_log(3, 0, "Status bus: the server on %s failed", settings.socket_path.c_str());
            std::this_thread::sleep_for(std::chrono::milliseconds(retry_ms));
        }
}

}   // namespace

void status_table_set_ports(const char ports[STATUS_SLOTS][STATUS_PORT_TEXT])
{
    std::lock_guard<std::mutex> lock(table_mutex);
    for (int i = 0; i < STATUS_SLOTS; i++) {
        copy_text(table.entry[i].port, sizeof table.entry[i].port, ports[i]);
        table.present[i] = ports[i][0] != 0;
    }
}

namespace {

// Any local program can reach the port: a flood of bad messages gets one
// log line a minute, not one each.
void log_refused(const char *reason)
{
    static long long last_logged = -60;
    static int unlogged = 0;
    long long now = static_cast<long long>(mono_seconds());
    if (now - last_logged < 60) {
        unlogged++;
        return;
    }
    write_log(7, 0, "Status message refused: %s (%d more refused since the last report)", reason, unlogged);
    last_logged = now;
    unlogged = 0;
}

}   // namespace

int status_collect_one(status_channel &channel, int timeout_ms)
{
    char text[STATUS_MESSAGE_MAX + 1];
    size_t length = 0;
    int got = status_channel_receive(channel, timeout_ms, text, sizeof text, &length);
    if (got <= 0) {
        if (got < 0)
            log_refused(text);
        return got;
    }
    cellular_status_entry entry;
    char error[128];
    if (!status_entry_from_message(text, length, entry, error, sizeof error)) {
        log_refused(error);
        return -1;
    }
    int slot = status_slot_of(entry.device);
    std::lock_guard<std::mutex> lock(table_mutex);
    copy_text(entry.port, sizeof entry.port, table.entry[slot].port);
    table.entry[slot] = entry;
    table.has_data[slot] = 1;
    return 1;
}

cellular_status_table status_table_snapshot()
{
    std::lock_guard<std::mutex> lock(table_mutex);
    return table;
}

int cellular_status_method(json_object *arguments, json_object **reply)
{
    cellular_status_table copy = status_table_snapshot();
    *reply = status_table_reply(copy);
    return BUS_OK;
}

void start_status_threads()
{
    {
        std::lock_guard<std::mutex> lock(config_mutex);
        if (threads_started)
            return;
        threads_started = true;
    }
    // Writes to a bus client that has gone must not end the process.
    signal(SIGPIPE, SIG_IGN);
    // The threads take no signal: those belong to the engine thread, whose
    // sleeps and reads they must interrupt.
    sigset_t all, old_mask;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old_mask);
    void *(*const bodies[])(void *) = {
        [](void *) -> void * {
            bus_thread();
            return nullptr;
        },
        [](void *) -> void * {
            collector_thread();
            return nullptr;
        },
    };
    for (auto body : bodies) {
        pthread_t thread;
        int rc = pthread_create(&thread, nullptr, body, nullptr);
        if (rc != 0)
            write_log(2, 0, "Cannot start a status service thread: %s", strerror(rc));
        else
            pthread_detach(thread);
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
}

void configure_status_threads_with(const status_service_settings &settings)
{
    status_table_set_ports(settings.ports);
    std::unique_lock<std::mutex> lock(config_mutex);
    if (configured || !threads_started)
        return;
    config = settings;
    configured = true;
    config_changed.notify_all();
    config_changed.wait_for(lock, std::chrono::seconds(3), [] { return binds_tried >= 2; });
}

void configure_status_threads()
{
    status_service_settings settings;
    // Port 0 in the configuration turns the channel off rather than picking a port no handler knows.
    settings.port = global_settings.status_port > 0 ? global_settings.status_port : -1;
    settings.socket_path = global_settings.status_socket;
    resolve_status_ports(global_settings.modem_list, settings.ports);
    configure_status_threads_with(settings);
}

int status_collector_port()
{
    return collector_port;
}

int status_bus_serving()
{
    return bus_serving;
}
