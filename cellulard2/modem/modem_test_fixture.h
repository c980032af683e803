// Test fixture of the modem link: a simulated modem (pty or TCP), the current
// modem handler slot pointed at it, and the log in a temporary file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "modem/modem.h"
#include "support/clock.h"
#include "support/modemsim.h"
#include "support/text_file.h"

class modem_link_test : public ::testing::TestWithParam<bool> {
protected:
    modem_simulator sim;
    std::string log_path;

    void SetUp() override { start_with(""); }

    void start_with(const std::string &initial_state)
    {
        set_defaults();
        process_id = 0;
        terminate = 0;
        forget_modem_history();
        device_settings_record &dev = current_device();
        copy_text(dev.name, sizeof dev.name, "LTE1");
        dev.read_timeout = 1;
        dev.device_open_errorsleeptime = 0;
        global_settings.errorsleeptime = 0;
        modemsim_options options;
        options.tcp = GetParam();
        options.initial_state = initial_state;
        ASSERT_TRUE(sim.start(options)) << sim.error();
        copy_text(dev.device, sizeof dev.device, sim.device().c_str());
        // Whatever the engine writes (call files, hook output) stays in the test's directory.
        copy_text(global_settings.incoming, sizeof global_settings.incoming, sim.dir().c_str());
        copy_text(global_settings.phonecalls, sizeof global_settings.phonecalls, sim.dir().c_str());
        copy_text(temp_dir, sizeof temp_dir, sim.dir().c_str());
        log_path = sim.dir() + "/engine.log";
        open_log(log_path.c_str(), LOG_DAEMON, 7);
    }

    void TearDown() override
    {
        close_modem(1);
        close_log();
        free(saved_routed_messages);
        saved_routed_messages = nullptr;
    }

    std::string log_text() const { return read_text_file(log_path); }

    // Installs an alarm handler that appends its arguments to the returned file.
    std::string catch_alarms()
    {
        std::string alarms = sim.dir() + "/alarms", script = sim.dir() + "/alarm.sh";
        {
            std::ofstream out(script);
            out << "#!/bin/sh\necho \"$*\" >> '" << alarms << "'\n";
        }
        chmod(script.c_str(), 0755);
        copy_text(global_settings.alarmhandler, sizeof global_settings.alarmhandler, script.c_str());
        return alarms;
    }

    // Sends a command the healthy way; the answer text.
    std::string exchange(const char *command, const char *expect = "(OK)|(ERROR)",
                         const char *timeout_class = "default")
    {
        char answer[2048];
        put_command(command, answer, sizeof answer, timeout_class, expect);
        return answer;
    }

    // Waits (bounded) until the modem has sent something we did not ask for yet.
    bool modem_output_waiting(int timeout_ms = 3000)
    {
        pollfd p{modem_handle, POLLIN, 0};
        return modem_handle >= 0 && poll(&p, 1, timeout_ms) == 1;
    }

    int count_commands(const std::string &line) const { return sim.count_command(line); }
};

inline std::string transport_name(const ::testing::TestParamInfo<bool> &info)
{
    return info.param ? "tcp" : "pty";
}
