// Fixture pieces shared by the spooler's unit tests: a fresh modem slot 0
// and the log written to a file in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "modem/modem.h"
#include "spooler/state/handler_state.h"
#include "support/engine_poll.h"
#include "support/modemsim.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

class HandlerTestBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("cd2-handler");
        ASSERT_FALSE(dir.empty());
        set_defaults();
        release_check_memory_buffer();
        handler_state = handler_state_record{};
        modem_link_state = modem_link_state_record{};
        process_id = 0;
        terminate = 0;
        strcpy(device_settings[0].name, "LTE1");
        strcpy(process_title, "LTE1");
        log_path = dir + "/log";
        open_log(log_path.c_str(), LOG_DAEMON, 7);
    }

    void TearDown() override
    {
        close_log();
        if (!remove_tree(dir))
            ADD_FAILURE() << "cannot remove " << dir;
    }

    std::string log_text() const { return read_file(log_path); }

    static std::string read_file(const std::string &path) { return read_text_file(path); }

    static void write_file(const std::string &path, const std::string &text)
    {
        std::ofstream out(path);
        out << text;
    }

    static bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

    // Empties the log between the cases of a table.
    void clear_log()
    {
        close_log();
        sys_unlink_quietly(log_path.c_str());
        open_log(log_path.c_str(), LOG_DAEMON, 7);
    }

    std::string dir;
    std::string log_path;
};

// Slot 0 on the simulated modem, through the real link, answers within a second.
class SimulatedModemTest : public HandlerTestBase {
protected:
    void SetUp() override
    {
        HandlerTestBase::SetUp();
        ASSERT_TRUE(sim.start()) << sim.error();
        strcpy(device_settings[0].device, sim.device().c_str());
        device_settings[0].read_timeout = 1;
    }

    void TearDown() override
    {
        close_modem(1);
        HandlerTestBase::TearDown();
    }

    // How often the simulator received exactly this command line.
    int sent(const std::string &command) const { return sim.count_command(command); }

    modem_simulator sim;
};

// The exit status of a child within timeout_ms: -3 when a signal ended it, -1
// when it did not end in time (it is killed then).
inline int exit_status_within(pid_t child, int timeout_ms)
{
    int status = 0;
    if (poll_until([&] { return waitpid(child, &status, WNOHANG) == child; }, timeout_ms))
        return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

// Runs fn in a forked child whose memory is bounded, for code that may block or
// read without end: fn's result, or -1 when the child had to be killed after
// timeout_ms.
inline int run_bounded(const std::function<int()> &fn, int timeout_ms)
{
    pid_t child = fork();
    if (child == 0) {
        struct rlimit memory = {512u << 20, 512u << 20};
        setrlimit(RLIMIT_AS, &memory);
        _exit(fn());
    }
    return child < 0 ? -2 : exit_status_within(child, timeout_ms);
}
