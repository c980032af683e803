// End-to-end harness of the SMS engine: runs the real cellulard2 binary as
// the service script does (-n MAINPROCESS -p <pid> -i <info>, logfile = 1)
// with a generated configuration on a spool in its own temporary directory,
// in its own process group. Waits are bounded polls. Whatever is still
// running of the engine is killed and the directory removed at the end.
#pragma once

#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "support/engine_poll.h"   // poll_until(cond, timeout_ms)
#include "support/modemsim.h"
#include "support/text_file.h"   // read_text_file, write_text_file

struct engine_device {
    engine_device(const std::string &device_name = "LTE1") : name(device_name) {}
    std::string name;                    // "LTE1"
    std::string device;                  // port path or "@host:port"; empty: a simulated modem of its own
    bool modem_disabled = true;          // test mode: no AT traffic
    std::vector<std::string> settings;   // extra "key = value" lines of its section
    std::string simulator_state;         // initial state of its own simulated modem (JSON object)
    std::vector<std::string> simulator_control;   // control commands given to it before the engine starts
};

struct engine_options {
    std::vector<engine_device> devices{engine_device("LTE1")};
    std::vector<std::string> global_settings;   // extra "key = value" lines before the sections
    std::vector<std::string> raw_sections;      // extra text appended after the device sections
    std::vector<std::string> extra_args;        // more command-line words
    bool notifier = false;
    int check_pid_interval = 10;
    std::string pid_file;   // empty: <dir>/run/quorad.pid
    std::string dir;        // use this directory (not removed); empty: a fresh one
    std::vector<std::pair<std::string, std::string>> environment;   // extra variables (LD_PRELOAD, ...)
};

class engine_run {
public:
    engine_run() = default;
    ~engine_run();
    engine_run(const engine_run &) = delete;
    engine_run &operator=(const engine_run &) = delete;

    // Writes the configuration and starts the engine; false with error() when
    // it could not be started at all (a failed start-up is an exit status).
    bool start(const engine_options &options = {});
    const std::string &error() const { return error_; }

    pid_t pid() const { return pid_; }
    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string outgoing() const { return path("outgoing"); }
    std::string checked() const { return path("checked"); }
    std::string failed() const { return path("failed"); }
    std::string sent() const { return path("sent"); }
    std::string incoming() const { return path("incoming"); }
    const std::string &pid_file() const { return pid_file_; }
    std::string info_file() const { return path("run/quorad.working"); }
    std::string config_file() const { return path("quorad.conf"); }
    std::string log_file() const { return path("engine.log"); }

    // Everything the engine wrote to standard output and error so far.
    std::string log() const;
    std::vector<std::string> log_lines() const;
    // Waits until a log line (from line index `from` on) matches the ERE; its index or -1.
    int wait_for_log(const std::string &pattern, int timeout_ms, size_t from = 0) const;
    // Lines matching the ERE right now.
    int count_log(const std::string &pattern) const;

    // Sends a signal to the main process (or, with target, to that process).
    bool signal(int sig, pid_t target = 0) const;
    // Waits for the main process; its exit status, 128+signal when killed, -1 on time-out.
    int wait_exit(int timeout_ms);
    bool exited() const { return exited_; }

    // Live (non-zombie) processes of the engine's process group, main included.
    std::vector<pid_t> group_processes() const;
    // Waits until the group is empty; false on time-out.
    bool wait_group_gone(int timeout_ms) const;
    // Children of the main process now, and their argument lists ("LTE1_______").
    std::vector<pid_t> children() const;
    static std::string cmdline(pid_t pid);
    // Waits until n children are up; false on time-out.
    bool wait_children(size_t n, int timeout_ms) const;
    // The child whose argument list holds the word; 0 when none.
    pid_t child_titled(const std::string &word) const;

    // Writes a message file into the outgoing directory under a hidden name
    // and renames it into place, as a well-behaved writer does.
    bool put_outgoing(const std::string &name, const std::string &content) const;
    // The same straight into the queue, past the main process's check.
    bool put_checked(const std::string &name, const std::string &content) const;

    // Keep the directory after the test (for looking at a failure).
    void keep_directory() { keep_ = true; }

    // The simulated modem the harness started for device slot i (a device
    // given without a port), or nullptr.
    modem_simulator *simulator(size_t i) const
    {
        return i < simulators_.size() ? simulators_[i].get() : nullptr;
    }

private:
    std::string dir_;
    std::string pid_file_;
    std::string error_;
    pid_t pid_ = -1;
    int status_ = -1;
    bool exited_ = false;
    bool own_dir_ = false;
    bool keep_ = false;
    std::vector<std::unique_ptr<modem_simulator>> simulators_;
};

// A TCP port that was free a moment ago (for the status channel).
int free_tcp_port();
// Whether a path exists.
bool path_exists(const std::string &path);
// Path of the engine binary in the build tree.
std::string engine_binary();
