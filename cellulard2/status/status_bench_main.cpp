// Status service figures: poll answer parsing, publish-to-table latency over
// the real ZeroMQ channel, and cellular/status round trips on the local bus.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "status/bus.h"
#include "status/channel.h"
#include "status/status_poll.h"
#include "status/status_service.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

const std::map<std::string, std::string> answers = {
    {"AT+CGSN\r", "AT+CGSN\r\r\n356938035643809\r\n\r\nOK\r\n"},
    {"AT+CPIN?\r", "+CPIN: READY\r\n\r\nOK\r\n"},
    {"AT+CSQ\r", "+CSQ: 20,99\r\n\r\nOK\r\n"},
    {"AT+CREG?\r", "+CREG: 2,1,\"1A2B\",\"01C2D3E4\",7\r\n\r\nOK\r\n"},
    {"AT+CEREG?\r", "+CEREG: 0,1\r\n\r\nOK\r\n"},
    {"AT+COPS=3,0\r", "OK\r\n"},
    {"AT+COPS?\r", "+COPS: 0,0,\"Simnet\",7\r\n\r\nOK\r\n"},
    {"AT+CGATT?\r", "+CGATT: 1\r\n\r\nOK\r\n"},
    {"AT+QNWINFO\r", "+QNWINFO: \"FDD LTE\",\"24491\",\"LTE BAND 3\",1300\r\n\r\nOK\r\n"},
    {"AT+QTEMP\r", "+QTEMP:\"soc-thermal\",\"42\"\r\n+QTEMP:\"pa-thermal\",\"40\"\r\n\r\nOK\r\n"},
};

int canned(const char *command, char *answer, int size, const char *, const char *)
{
    auto it = answers.find(command);
    snprintf(answer, static_cast<size_t>(size), "%s", it == answers.end() ? "ERROR\r\n" : it->second.c_str());
    return static_cast<int>(strlen(answer));
}

void bench_parsing()
{
    const int rounds = 20000;
    auto start = clock_type::now();
    cellular_status_entry entry;
    for (int i = 0; i < rounds; i++) {
        status_entry_clear(entry);
        poll_modem_status(entry, canned);
    }
    double s = seconds_since(start);
    printf("poll answer parsing: %.1f us per poll of ten answers (%d polls)\n", s / rounds * 1e6, rounds);
}

void bench_channel()
{
    status_channel sub, pub;
    char error[256];
    int port = status_channel_bind(sub, 0, error, sizeof error);
    if (port <= 0 || !status_channel_connect(pub, port)) {
        printf("channel: cannot set up (%s)\n", error);
        return;
    }
    cellular_status_entry entry;
    status_entry_clear(entry);
    snprintf(entry.device, sizeof entry.device, "LTE1");
    // Wait for the subscription to reach the publisher.
    for (int i = 0; i < 500; i++) {
        status_channel_publish(pub, entry);
        if (status_collect_one(sub, 10) == 1)
            break;
    }
    while (status_collect_one(sub, 50) == 1) {
    }
    const int rounds = 2000;
    std::vector<double> latencies;
    for (int i = 0; i < rounds; i++) {
        entry.rssi = -51 - (i % 60);
        auto start = clock_type::now();
        status_channel_publish(pub, entry);
        if (status_collect_one(sub, 1000) != 1)
            continue;
        latencies.push_back(seconds_since(start) * 1e6);
    }
    std::sort(latencies.begin(), latencies.end());
    if (latencies.empty()) {
        printf("channel: no message arrived\n");
    } else {
        printf(
            "status channel publish -> table: median %.0f us, 99th percentile %.0f us (%zu of %d messages)\n",
            latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100], latencies.size(),
            rounds);
        printf("  message size: %zu bytes of JSON\n", status_message_text(entry).size());
    }
    status_channel_close(pub);
    status_channel_close(sub);
}

void bench_bus()
{
    char dir[] = "/tmp/cd2-status-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        printf("bus: no temporary directory\n");
        return;
    }
    std::string path = std::string(dir) + "/bench.sock";
    char ports[STATUS_SLOTS][STATUS_PORT_TEXT] = {"/dev/ttyUSB2", "/dev/ttyUSB6"};
    status_table_set_ports(ports);
    char error[300];
    bus_server *server = bus_server_open(path.c_str(), error, sizeof error);
    static const bus_method methods[] = {{"status", cellular_status_method}};
    static const bus_object object = {"cellular", methods, 1};
    if (!server || !bus_add_object(server, &object)) {
        printf("bus: cannot serve (%s)\n", error);
        return;
    }
    std::atomic<bool> stop{false};
    std::thread runner([&] {
        while (!stop)
            bus_server_run(server, 50);
    });
    const int rounds = 5000;
    size_t reply_size = 0;
    auto start = clock_type::now();
    int failed = 0;
    for (int i = 0; i < rounds; i++) {
        json_object *reply = nullptr;
        if (bus_call(path.c_str(), "cellular", "status", nullptr, 5000, &reply) != BUS_OK)
            failed++;
        else if (i == 0)
            reply_size = strlen(json_object_to_json_string_ext(reply, JSON_C_TO_STRING_PLAIN));
        json_object_put(reply);
    }
    double s = seconds_since(start);
    printf(
        "bus cellular/status: %.0f us per call with connect, %.0f calls/s (%d failed; reply %zu bytes, two records)\n",
        s / rounds * 1e6, rounds / s, failed, reply_size);
    stop = true;
    runner.join();
    bus_server_close(server);
    rmdir(dir);
}

}   // namespace

int main()
{
    bench_parsing();
    bench_channel();
    bench_bus();
    return 0;
}
