// The local bus: a real server on a Unix socket in a temporary directory,
// real clients, raw frames for what a well-behaved client never sends, and
// the command-line tool as a separate process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "foundation/sys.h"
#include "status/bus.h"
#include "support/engine_poll.h"
#include "support/temp_dir.h"

namespace {

// Hands the arguments back as the reply by taking a second reference instead of copying them, so
// the arguments and the reply can each be put once.
int echo_method(json_object *arguments, json_object **reply)
{
    *reply = json_object_get(arguments);
    return BUS_OK;
}

int no_data_method(json_object *, json_object **)
{
    return BUS_NO_DATA;
}

// Reports BUS_OK with a reply too large to frame: the string value alone is BUS_FRAME_MAX bytes,
// and the braces, key and quotes come on top. The client is expected to see BUS_UNKNOWN_ERROR.
int huge_method(json_object *, json_object **reply)
{
    *reply = json_object_new_object();
    json_object_object_add(*reply, "message",
                           json_object_new_string(std::string(BUS_FRAME_MAX, 'x').c_str()));
    return BUS_OK;
}

// Namespace scope lets these tables outlive each server, as bus_add_object requires; the 3 in
// test_object must follow the number of rows.
const bus_method test_methods[] = {{"echo", echo_method}, {"nodata", no_data_method}, {"huge", huge_method}};
const bus_object test_object = {"test", test_methods, 3};

// Returns a blocking connection that the test must close, or -1. The five-second receive limit
// turns a missing reply into a failed comparison instead of a hung test.
int connect_raw(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

// The length counts the body only: "[1]" becomes the bytes 0, 0, 0, 3 followed by the three
// characters.
std::string frame(const std::string &body)
{
    uint32_t n = htonl(static_cast<uint32_t>(body.size()));
    return std::string(reinterpret_cast<const char *>(&n), 4) + body;
}

// A raw client connection that keeps what it read past one frame.
struct raw_client {
    int fd;
    std::string in;
    // Sends bytes and reads one reply frame's body; "EOF" when the server closed first.
    std::string exchange(const std::string &bytes)
    {
        // Empty bytes skip the send, which reads the next reply to a request sent earlier.
        if (!bytes.empty() &&
            send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            return "SEND FAILED";
        char buffer[4096];
        for (;;) {
            if (in.size() >= 4) {
                uint32_t n;
                memcpy(&n, in.data(), 4);
                n = ntohl(n);
                // A body of 5 bytes is complete once 9 are buffered; whatever follows them stays
                // in the buffer for the next call.
                if (in.size() >= 4 + n) {
                    std::string body = in.substr(4, n);
                    in.erase(0, 4 + n);
                    return body;
                }
            }
            ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            // Zero from recv is an orderly close by the server; a receive error of any kind,
            // including the five-second limit, reads as TIMEOUT.
            if (got <= 0)
                return got == 0 ? "EOF" : "TIMEOUT";
            in.append(buffer, static_cast<size_t>(got));
        }
    }
};

std::string exchange_raw(int fd, const std::string &bytes)
{
    raw_client c{fd, ""};
    return c.exchange(bytes);
}

// Gives each test its own directory and socket path, and runs the server on a second thread. Tests
// call start_server themselves, since some need the path empty or occupied first. stop is never
// reset, so a fixture can run one server loop. A test that joins runner itself must also close the
// server and set it to null, or stop_server would join a second time.
class Bus : public ::testing::Test {
protected:
    std::string dir, path;
    bus_server *server = nullptr;
    std::thread runner;
    std::atomic<bool> stop{false};

    void SetUp() override
    {
        dir = make_temp_dir("cd2-bus");
        ASSERT_FALSE(dir.empty());
        path = dir + "/bus.sock";
    }
    // The server goes before its directory, as closing it removes the socket file.
    void TearDown() override
    {
        stop_server();
        remove_tree(dir);
    }
    void start_server()
    {
        char error[300];
        server = bus_server_open(path.c_str(), error, sizeof error);
        ASSERT_NE(server, nullptr) << error;
        ASSERT_TRUE(bus_add_object(server, &test_object));
        // The object is added before the thread starts, because from here until the join the
        // server belongs to runner. The 50 ms slices let an idle loop notice stop soon.
        runner = std::thread([this] {
            while (!stop)
                bus_server_run(server, 50);
        });
    }
    void stop_server()
    {
        if (!server)
            return;
        stop = true;
        // Joining comes before closing: bus_server_close must not run while runner may still be
        // inside bus_server_run with the same pointer.
        runner.join();
        bus_server_close(server);
        server = nullptr;
    }
    // Takes the arguments as JSON text, null for none, and owns both json objects: bus_call leaves
    // args to be put here. A null reply becomes an empty string, so the tables can compare text.
    int call(const char *object, const char *method, const char *arguments, std::string *reply_text,
             int timeout_ms = 5000)
    {
        json_object *args = arguments ? json_tokener_parse(arguments) : nullptr;
        json_object *reply = nullptr;
        int status = bus_call(path.c_str(), object, method, args, timeout_ms, &reply);
        json_object_put(args);
        if (reply_text)
            *reply_text = reply ? json_object_to_json_string_ext(reply, JSON_C_TO_STRING_PLAIN) : "";
        json_object_put(reply);
        return status;
    }
};

TEST_F(Bus, CallsReachTheirMethodOrAreRefused)
{
    start_server();
    // Calls without arguments still hand the method an empty object, hence "{}" from echo. The
    // slash comes back as "\/" because call() prints with plain flags, which escape it.
    const struct {
        const char *object, *method, *arguments;
        int status;
        const char *reply;
    } cases[] = {
        {"test", "echo", "{\"a\":1,\"b\":\"x/y\"}", BUS_OK, "{\"a\":1,\"b\":\"x\\/y\"}"},
        {"test", "echo", nullptr, BUS_OK, "{}"},
        {"test", "nodata", nullptr, BUS_NO_DATA, ""},
        {"test", "missing", nullptr, BUS_METHOD_NOT_FOUND, ""},
        {"other", "echo", nullptr, BUS_NOT_FOUND, ""},
        {"test", "huge", nullptr, BUS_UNKNOWN_ERROR, ""},
    };
    for (const auto &c : cases) {
        std::string reply;
        EXPECT_EQ(call(c.object, c.method, c.arguments, &reply), c.status) << c.object << "/" << c.method;
        EXPECT_EQ(reply, c.reply) << c.object << "/" << c.method;
    }
}

TEST_F(Bus, MalformedRequestsGetAnErrorNotACrash)
{
    start_server();
    // The numbers are bus_status values: 1 is BUS_INVALID_COMMAND for a request that is not one
    // well-formed object with string names, 2 is BUS_INVALID_ARGUMENT for data that is not an
    // object. Each row uses a fresh connection, since the last two end theirs.
    const struct {
        std::string bytes;
        std::string reply;
    } cases[] = {
        {frame("not json"), "{\"status\":1}"},
        {frame("[1]"), "{\"status\":1}"},
        {frame("{\"object\":\"test\"}"), "{\"status\":1}"},
        {frame("{\"object\":1,\"method\":\"echo\"}"), "{\"status\":1}"},
        {frame("{\"object\":\"test\",\"method\":\"echo\",\"data\":[1]}"), "{\"status\":2}"},
        {frame("{\"object\":\"test\",\"method\":\"echo\"} x"), "{\"status\":1}"},
        // A length the server will not buffer ends the connection.
        {std::string("\x7f\xff\xff\xff", 4) + "{}", "EOF"},
        {std::string(4, '\0'), "EOF"},
    };
    for (const auto &c : cases) {
        int fd = connect_raw(path);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(exchange_raw(fd, c.bytes), c.reply);
        close(fd);
    }
    std::string reply;
    EXPECT_EQ(call("test", "echo", "{\"still\":true}", &reply), BUS_OK);
}

TEST_F(Bus, RequestsOnOneConnectionAreAnsweredInOrder)
{
    start_server();
    int fd = connect_raw(path);
    ASSERT_GE(fd, 0);
    // Both requests leave in one send, so both replies may arrive in one recv; the shared
    // raw_client keeps the second until the empty exchange asks for it.
    std::string two = frame("{\"object\":\"test\",\"method\":\"echo\",\"data\":{\"n\":1}}") +
                      frame("{\"object\":\"test\",\"method\":\"echo\",\"data\":{\"n\":2}}");
    raw_client client{fd, ""};
    EXPECT_EQ(client.exchange(two), "{\"status\":0,\"data\":{\"n\":1}}");
    EXPECT_EQ(client.exchange(""), "{\"status\":0,\"data\":{\"n\":2}}");
    close(fd);
}

TEST_F(Bus, StalledClientDoesNotHoldUpOthers)
{
    start_server();
    int stalled = connect_raw(path);
    ASSERT_GE(stalled, 0);
    // Ten bytes are the whole length prefix and six bytes of the body, so the server knows a
    // request is coming and never gets the rest.
    std::string partial = frame("{\"object\":\"test\",\"method\":\"echo\"}").substr(0, 10);
    ASSERT_EQ(send(stalled, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
    // More idle connections than the server has slots still leave room in the backlog.
    int idle[BUS_MAX_CLIENTS];
    for (int &fd : idle)
        fd = connect_raw(path);
    std::string reply;
    int status = BUS_TIMEOUT;
    std::thread closer([&] {
        // Free the slots after a moment; the waiting call must then be served.
        usleep(200000);
        for (int fd : idle)
            if (fd >= 0)
                close(fd);
    });
    status = call("test", "echo", "{\"ok\":1}", &reply, 5000);
    closer.join();
    EXPECT_EQ(status, BUS_OK);
    EXPECT_EQ(reply, "{\"ok\":1}");
    close(stalled);
}

// A client that keeps sending requests and never reads its replies: the
// server must stop taking its requests instead of queueing replies without
// end, and still answer everyone else.
TEST_F(Bus, ClientThatNeverReadsCannotGrowTheServer)
{
    start_server();
    int flooder = connect_raw(path);
    ASSERT_GE(flooder, 0);
    ASSERT_EQ(fcntl(flooder, F_SETFL, O_NONBLOCK), 0);
    std::string request = frame("{\"object\":\"test\",\"method\":\"echo\",\"data\":{\"pad\":\"" +
                                std::string(1000, 'p') + "\"}}");
    // Holds whole requests only, so when at wraps to 0 the next byte starts a new frame, and a
    // partial send resumes in the middle of one without upsetting the framing.
    std::string burst;
    while (burst.size() < 64 * 1024)
        burst += request;
    // Until the server stops reading (the sends stay refused) or far past any bound.
    const size_t flood_cap = 32u << 20;
    size_t sent = 0, at = 0;
    bool refused = false;
    while (sent < flood_cap && !refused) {
        ssize_t n = send(flooder, burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            at = (at + static_cast<size_t>(n)) % burst.size();
            continue;
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << strerror(errno);
        // A refused send is normal while the server catches up, so it counts only if the socket
        // does not become writable within 500 ms; otherwise the loop goes on.
        refused = !poll_until(
            [&] {
                pollfd p{flooder, POLLOUT, 0};
                return poll(&p, 1, 0) > 0;
            },
            500);
    }
    std::string reply;
    EXPECT_EQ(call("test", "echo", "{\"other\":1}", &reply), BUS_OK);
    EXPECT_EQ(reply, "{\"other\":1}");
    // The queue size may be read only while bus_server_run is not running, so the thread is joined
    // first and the server closed by hand below.
    stop = true;
    runner.join();
    // The limit plus at most one reply, however much was sent.
    EXPECT_LE(bus_server_queued_bytes(server), 64u * 1024 + BUS_FRAME_MAX + 4) << "sent " << sent;
    EXPECT_TRUE(refused) << "the server read " << sent << " bytes of requests nobody took the replies of";
    bus_server_close(server);
    server = nullptr;
    close(flooder);
}

TEST_F(Bus, ClientTimesOutOnAServerThatDoesNotAnswer)
{
    // A listener that never accepts: the call must come back within its time-out.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    // The kernel completes the connect from the backlog without an accept, so this call fails only
    // when waiting for the reply.
    EXPECT_EQ(call("test", "echo", nullptr, nullptr, 200), BUS_TIMEOUT);
    close(fd);
    sys_unlink_quietly(path.c_str());
    EXPECT_EQ(call("test", "echo", nullptr, nullptr, 200), BUS_CONNECTION_FAILED);
}

TEST_F(Bus, SocketFileIsOwnerOnlyAndRemovedOnClose)
{
    start_server();
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    stop_server();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(Bus, OpenReplacesOnlyAStaleSocket)
{
    char error[300];
    // A socket nobody serves any more (a crashed daemon's) is replaced.
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        // Closing without unlinking leaves the socket file in place with no listener behind it.
        close(fd);
    }
    start_server();
    std::string reply;
    EXPECT_EQ(call("test", "echo", "{}", &reply), BUS_OK);

    // A live server is not taken over, and its socket survives the attempt.
    EXPECT_EQ(bus_server_open(path.c_str(), error, sizeof error), nullptr);
    EXPECT_NE(strstr(error, "in use"), nullptr) << error;
    EXPECT_EQ(call("test", "echo", "{}", &reply), BUS_OK);
    stop_server();

    // Any other file at the path is left alone.
    FILE *f = sys_open_stream(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("keep me\n", f);
    fclose(f);
    EXPECT_EQ(bus_server_open(path.c_str(), error, sizeof error), nullptr);
    EXPECT_NE(strstr(error, "not a socket"), nullptr) << error;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // The file name alone is 120 characters, more than the 108 bytes sun_path has on Linux, so the
    // path must be refused rather than cut to fit.
    std::string long_path = dir + "/" + std::string(120, 'a');
    EXPECT_EQ(bus_server_open(long_path.c_str(), error, sizeof error), nullptr);
    EXPECT_NE(strstr(error, "too long"), nullptr) << error;
}

TEST_F(Bus, CloseLeavesASocketItNoLongerOwns)
{
    start_server();
    stop = true;
    runner.join();
    // Someone removed and re-created the path meanwhile: it is theirs now.
    sys_unlink_quietly(path.c_str());
    char error[300];
    bus_server *other = bus_server_open(path.c_str(), error, sizeof error);
    ASSERT_NE(other, nullptr) << error;
    bus_server_close(server);
    server = nullptr;
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    bus_server_close(other);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

struct tool_result {
    int status;
    std::string out, err;
};

tool_result run_tool(const std::vector<std::string> &args)
{
    char out_path[] = "/tmp/cd2-bus-out-XXXXXX", err_path[] = "/tmp/cd2-bus-err-XXXXXX";
    // Files rather than pipes: the tool can write any amount without blocking while the parent
    // sits in waitpid.
    int out = mkstemp(out_path), err = mkstemp(err_path);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(CELLULAR_BUS_TOOL));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(CELLULAR_BUS_TOOL, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    auto slurp = [](int fd) {
        std::string text;
        char buffer[4096];
        ssize_t n;
        // The child wrote through the same open file description, so the offset stands at the end
        // of its output and reading needs a rewind.
        lseek(fd, 0, SEEK_SET);
        while ((n = read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        close(fd);
        return text;
    };
    tool_result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
    sys_unlink_quietly(out_path);
    sys_unlink_quietly(err_path);
    return r;
}

TEST_F(Bus, ToolPrintsTheReplyOnOneLine)
{
    start_server();
    tool_result r =
        run_tool({"-s", path, "call", "test", "echo", "{\"message\":\"[{\\\"port\\\":\\\"/dev/x\\\"}]\"}"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"message\": \"[{\\\"port\\\":\\\"/dev/x\\\"}]\"}\n");

    // Exit codes are bus_status values when the call itself fails, such as 3 for a missing method,
    // and 2 for a command line refused before any call. A null err means only the usage text is
    // looked for.
    const struct {
        std::vector<std::string> args;
        int status;
        const char *err;
    } cases[] = {
        {{"-s", path, "call", "test", "missing"}, BUS_METHOD_NOT_FOUND, "Command failed: Method not found\n"},
        {{"-s", path, "call", "nobody", "status"}, BUS_NOT_FOUND, "Command failed: Not found\n"},
        {{"-s", dir + "/none.sock", "call", "test", "echo"},
         BUS_CONNECTION_FAILED,
         "Command failed: Connection failed\n"},
        {{"-s", path, "call", "test", "echo", "[1]"},
         2,
         "cellular-bus: the arguments must be a JSON object\n"},
        {{"-s", path, "-t", "0", "call", "test", "echo"}, 2, "cellular-bus: invalid time-out 0\n"},
        {{"-s", path, "list"}, 2, nullptr},
    };
    for (const auto &c : cases) {
        tool_result t = run_tool(c.args);
        EXPECT_EQ(t.status, c.status) << t.err;
        EXPECT_EQ(t.out, "");
        if (c.err)
            EXPECT_EQ(t.err, c.err);
        else
            EXPECT_NE(t.err.find("Usage:"), std::string::npos);
    }
}

}   // namespace
