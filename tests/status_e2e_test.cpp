// The status service of the real engine against the simulated modem: every
// handler pass publishes a record on the status channel, and the bus tool
// reads the collected table from the main process.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <json-c/json.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <zmq.h>

#include "support/engine.h"
#include "support/modemsim.h"

namespace {

// The bus tool is built beside the engine binary.
std::string bus_tool()
{
    std::string engine = engine_binary();
    const char *dir = getenv("CD2_BINARY_DIR");
    std::string base = dir && dir[0] ? dir : CD2_BINARY_DIR;
    for (const std::string &candidate : {engine.substr(0, engine.rfind('/')) + "/cellular-bus",
                                         engine + "/cellular-bus", base + "/cellulard2/cellular-bus"})
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    return base + "/cellulard2/cellular-bus";
}

// Output of the bus tool; exit status in *status.
std::string run_bus_tool(const std::string &socket, int *status)
{
    std::string command = "'" + bus_tool() + "' -s '" + socket + "' -t 5 call cellular status 2>&1";
    FILE *p = popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    size_t n;
    while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    int rc = p ? pclose(p) : -1;
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

struct subscriber {
    void *context = zmq_ctx_new();
    void *socket = zmq_socket(context, ZMQ_SUB);
    ~subscriber()
    {
        close();
        zmq_ctx_term(context);
    }
    void close()
    {
        if (socket)
            zmq_close(socket);
        socket = nullptr;
    }
    // Binds as the collector on the port and subscribes to the channel records.
    bool listen(int port)
    {
        std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        return zmq_bind(socket, endpoint.c_str()) == 0 &&
               zmq_setsockopt(socket, ZMQ_SUBSCRIBE, "cellular/data", 13) == 0;
    }
    // The JSON frame of the next "cellular/data" message, "" after timeout_ms.
    std::string next(int timeout_ms)
    {
        zmq_pollitem_t item = {socket, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, timeout_ms) <= 0)
            return "";
        char topic[64] = {0}, body[16384] = {0};
        int t = zmq_recv(socket, topic, sizeof topic - 1, 0);
        int more = 0;
        size_t more_size = sizeof more;
        zmq_getsockopt(socket, ZMQ_RCVMORE, &more, &more_size);
        if (t < 0 || std::string(topic, static_cast<size_t>(t)) != "cellular/data" || !more)
            return "BAD TOPIC";
        int b = zmq_recv(socket, body, sizeof body - 1, 0);
        return b < 0 ? "" : std::string(body, static_cast<size_t>(b));
    }
};

std::string field(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v))
        return "<missing>";
    return v ? json_object_get_string(v) : "null";
}

TEST(StatusEndToEnd, EnginePublishesEveryPassAndServesTheBus)
{
    modem_simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    int port = free_tcp_port();
    ASSERT_GT(port, 0);

    // Take the status port first: the engine must run on without its
    // collector, and bind it once the port is free again.
    subscriber sub;
    ASSERT_TRUE(sub.listen(port)) << zmq_strerror(zmq_errno());

    engine_options options;
    engine_device lte1;
    lte1.name = "LTE1";
    lte1.device = sim.device();
    lte1.modem_disabled = false;
    lte1.settings = {"delaytime = 1"};
    options.devices = {lte1};
    engine_run engine;
    options.global_settings = {"status_port = " + std::to_string(port),
                               "modem_list = /nonexistent/vorlyn_modems.json"};
    ASSERT_TRUE(engine.start(options)) << engine.error();

    // Two passes, two records.
    for (int pass = 0; pass < 2; pass++) {
        std::string text = sub.next(30000);
        ASSERT_FALSE(text.empty()) << "no status message; log:\n" << engine.log();
        json_object *record = json_tokener_parse(text.c_str());
        ASSERT_NE(record, nullptr) << text;
        EXPECT_EQ(field(record, "device"), "LTE1");
        EXPECT_EQ(field(record, "imei"), "356938035643809");
        EXPECT_EQ(field(record, "rssi"), "-73");
        EXPECT_EQ(field(record, "registration_code"), "1");
        EXPECT_EQ(field(record, "data_connectivity"), "true");
        EXPECT_EQ(field(record, "roaming"), "false");
        EXPECT_EQ(field(record, "plmn_description"), "Simnet");
        EXPECT_EQ(field(record, "plmn_code"), "24491");
        EXPECT_EQ(field(record, "net_type"), "FDD LTE");
        EXPECT_EQ(field(record, "band"), "LTE BAND 3");
        EXPECT_EQ(field(record, "sim_status"), "READY");
        EXPECT_EQ(field(record, "temperature"), "33");
        EXPECT_EQ(field(record, "port"), "<missing>");
        json_object_put(record);
    }
    // Reported once the log is open, and the engine went on regardless.
    EXPECT_GE(engine.wait_for_log("Status collector: cannot bind", 10000), 0) << engine.log();
    sub.close();

    // The collector takes the port over and the bus tool sees LTE1.
    std::string socket = engine.path("run/cellular.sock");
    std::string out;
    int status = -1;
    bool served = poll_until(
        [&] {
            out = run_bus_tool(socket, &status);
            return status == 0 && out.find("356938035643809") != std::string::npos;
        },
        20000);
    ASSERT_TRUE(served) << out << "\nlog:\n" << engine.log();
    ASSERT_EQ(out.compare(0, 14, "{\"message\": \"["), 0) << out;
    ASSERT_EQ(out.substr(out.size() - 4), "]\"}\n") << out;

    json_object *reply = json_tokener_parse(out.c_str());
    ASSERT_NE(reply, nullptr) << out;
    json_object *records = json_tokener_parse(field(reply, "message").c_str());
    ASSERT_TRUE(records && json_object_is_type(records, json_type_array)) << out;
    ASSERT_EQ(json_object_array_length(records), 1u) << out;
    json_object *record = json_object_array_get_idx(records, 0);
    EXPECT_EQ(field(record, "device"), "LTE1");
    // No modem list here: the AT port is the engine's configured device.
    EXPECT_EQ(field(record, "port"), sim.device());
    EXPECT_EQ(field(record, "rssi"), "-73");
    json_object_put(records);
    json_object_put(reply);

    EXPECT_TRUE(engine.signal(SIGTERM));
    EXPECT_EQ(engine.wait_exit(30000), 0) << engine.log();
}

// The record still goes out when there is no AT traffic to be had (test
// mode) and when the port is closed between steps (keep_open off).
TEST(StatusEndToEnd, RecordGoesOutWithoutAnOpenPort)
{
    const struct {
        const char *what;
        bool disabled;
        const char *keep_open;
        const char *imei, *rssi;
    } cases[] = {
        {"modem disabled", true, "yes", "", "null"},
        {"keep_open off", false, "no", "356938035643809", "-73"},
    };
    for (const auto &c : cases) {
        modem_simulator sim;
        ASSERT_TRUE(sim.start()) << sim.error();
        int port = free_tcp_port();
        subscriber sub;
        ASSERT_TRUE(sub.listen(port)) << zmq_strerror(zmq_errno());

        engine_options options;
        engine_device lte1;
        lte1.name = "LTE1";
        lte1.device = sim.device();
        lte1.modem_disabled = c.disabled;
        lte1.settings = {"delaytime = 1", std::string("keep_open = ") + c.keep_open};
        options.devices = {lte1};
        options.global_settings = {"status_port = " + std::to_string(port)};
        engine_run engine;
        ASSERT_TRUE(engine.start(options)) << engine.error();

        for (int pass = 0; pass < 2; pass++) {
            std::string text = sub.next(30000);
            ASSERT_FALSE(text.empty()) << c.what << ": no status message; log:\n" << engine.log();
            json_object *record = json_tokener_parse(text.c_str());
            ASSERT_NE(record, nullptr) << text;
            EXPECT_EQ(field(record, "device"), "LTE1") << c.what;
            EXPECT_EQ(field(record, "imei"), c.imei) << c.what;
            EXPECT_EQ(field(record, "rssi"), c.rssi) << c.what;
            json_object_put(record);
        }
        if (c.disabled) {
            EXPECT_EQ(sim.wait_for_command("CGSN", 100), -1) << c.what;
        }
        EXPECT_TRUE(engine.signal(SIGTERM));
        EXPECT_EQ(engine.wait_exit(30000), 0) << c.what << "\n" << engine.log();
    }
}

}   // namespace
