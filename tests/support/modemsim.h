// Launcher of the modem simulator (tools/modemsim/modemsim.py) for tests: one
// simulated modem per object on a fresh pty or an ephemeral TCP port in its own
// temporary directory; control, preloaded store, command log, faults. The
// simulator is stopped and its directory removed when the object goes away.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

struct modemsim_options {
    bool tcp = false;            // serve on 127.0.0.1 instead of a pty
    int port = 0;                // TCP port; 0 picks a free one (pass port() to restart on the same)
    std::string initial_state;   // JSON object merged into the initial state, e.g. {"sim":"SIM PIN"}
    std::string dir;             // reuse this work directory (a restart keeps the store); empty: fresh
};

class modem_simulator {
public:
    modem_simulator() = default;
    ~modem_simulator();
    modem_simulator(const modem_simulator &) = delete;
    modem_simulator &operator=(const modem_simulator &) = delete;

    // Starts the simulator and waits (bounded) until it serves; false with a reason in error().
    bool start(const modemsim_options &options = {});
    // SIGTERM and wait; the directory stays, so start({.dir = dir()}) restarts the same modem.
    void stop();
    bool running() const { return pid_ > 0; }
    // Keep the work directory after destruction (for looking at a failed test).
    void keep_directory() { keep_ = true; }

    const std::string &dir() const { return dir_; }
    const std::string &error() const { return error_; }
    // The engine's `device` value: the pty link path, or "@127.0.0.1:PORT".
    std::string device() const;
    int port() const { return port_; }

    // One control command (see the simulator's README); its reply line ("OK ...", "ERR ...").
    std::string control(const std::string &line);
    bool ok(const std::string &line) { return control(line).compare(0, 2, "OK") == 0; }
    bool set(const std::string &key, const std::string &value) { return ok("set " + key + " " + value); }
    // "error nth=3 match=CMGS", "silence times=0", "cms:500 match=CMGS", ...
    bool fault(const std::string &spec) { return ok("fault " + spec); }
    bool clear_faults() { return ok("clear_faults"); }
    // Stores a PDU in memory "SM" or "ME" with a TS 27.005 status (0 unread, 1 read); the slot or -1.
    int store(const std::string &memory, int stat, const std::string &pdu);
    // The whole message store as JSON: {"ME": {...}, "SM": {"1": {"pdu": ..., "stat": 0}}}.
    std::string store_json();
    // Messages held in one memory now; -1 when the store does not list that memory.
    int stored_count(const char *memory = "SM");

    // Command lines received so far, in order; a PDU given after the prompt is "> <pdu>".
    std::vector<std::string> commands() const;
    // How many command lines are exactly this one.
    int count_command(const std::string &line) const;
    // How many command lines begin with the prefix.
    int count_prefix(const std::string &prefix) const;
    // SMS-SUBMIT PDUs the modem accepted, in order.
    std::vector<std::string> sent_pdus() const;
    // Waits until a command line (from index `from` on) matches the ERE; its index or -1.
    int wait_for_command(const std::string &pattern, int timeout_ms, size_t from = 0) const;

private:
    std::string dir_;
    std::string error_;
    std::string link_;
    int port_ = -1;
    pid_t pid_ = -1;
    bool own_dir_ = false;
    bool keep_ = false;
};

// Path of tools/modemsim/modemsim.py in the source tree.
std::string modemsim_script();
