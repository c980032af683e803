// Fixture of the receive path's unit tests: modem slot 0 on a simulated
// modem, spool directories and the log in a temporary directory, the
// listing buffer of the handler allocated.
#pragma once

#include <cstring>
#include <regex.h>
#include <sys/stat.h>
#include <vector>

#include "foundation/stats.h"
#include "foundation/text.h"
#include "spooler/msgfiles/language.h"
#include "spooler/receive/receive_read.h"
#include "spooler/spooler_test_support.h"
#include "support/dir_list.h"

class ReceiveTest : public HandlerTestBase {
protected:
    void SetUp() override
    {
        HandlerTestBase::SetUp();
        if (HasFatalFailure())
            return;
        reset_language();
        forget_modem_history();
        forget_all_written_messages();
        memset(&device_stats[0], 0, sizeof device_stats[0]);
        device_settings_record &dev = current_device();
        dev.read_timeout = 1;
        dev.device_open_errorsleeptime = 0;
        dev.incoming = 1;
        handler_state_from_settings(dev);
        global_settings.errorsleeptime = 0;
        incoming = dir + "/incoming";
        mkdir(incoming.c_str(), 0755);
        copy_text(global_settings.incoming, PATH_TEXT, incoming.c_str());
        modemsim_options options;
        options.tcp = true;
        ASSERT_TRUE(sim.start(options)) << sim.error();
        copy_text(dev.device, sizeof dev.device, sim.device().c_str());
        use_method(1);
    }

    void TearDown() override
    {
        close_modem(1);
        release_check_memory_buffer();
        free(saved_routed_messages);
        saved_routed_messages = nullptr;
        HandlerTestBase::TearDown();
    }

    // The method and the listing buffer the handler start-up would allocate for it.
    void use_method(int method)
    {
        current_device().check_memory_method = method;
        release_check_memory_buffer();
        handler_state.check_memory_buffer_size = check_memory_buffer_size_for(method);
        handler_state.check_memory_buffer =
            static_cast<char *>(calloc(1, handler_state.check_memory_buffer_size));
    }

    // The modem answers the command line with this text from now on (escapes allowed).
    void answer(const std::string &command, const std::string &text)
    {
        ASSERT_TRUE(sim.ok("answer " + command + " " + text)) << command;
    }

    static std::vector<std::string> files_in(const std::string &directory)
    {
        std::vector<std::string> paths;
        // Temporaries count (none may be left); the record of written messages does not.
        for (const std::string &name : all_names(directory))
            if (name.compare(0, strlen(WRITTEN_RECORD_PREFIX), WRITTEN_RECORD_PREFIX) != 0)
                paths.push_back(directory + "/" + name);
        return paths;
    }

    // Command lines the simulator got that match the ERE.
    std::vector<std::string> commands_matching(const std::string &pattern) const
    {
        std::vector<std::string> out;
        regex_t re;
        regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
        for (const std::string &c : sim.commands())
            if (regexec(&re, c.c_str(), 0, nullptr, 0) == 0)
                out.push_back(c);
        regfree(&re);
        return out;
    }

    // Messages the simulated modem holds in the memory; one it does not list holds none.
    int stored_count(const char *memory = "SM")
    {
        int count = sim.stored_count(memory);
        return count < 0 ? 0 : count;
    }

    modem_simulator sim;
    std::string incoming;
};
