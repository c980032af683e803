// Missed calls across kills: the real engine reads a missed-calls phonebook of
// five calls from the simulated modem, is killed with SIGKILL at a chosen step
// of the pass and started again. Every call must end as exactly one file and
// every entry must leave the phonebook.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/dir_list.h"
#include "support/engine.h"
#include "support/modemsim.h"
#include "support/temp_dir.h"

namespace {

// The kill steps need at least three calls. The index is appended to a fixed prefix, so a single
// digit keeps the numbers at one length.
const int calls = 5;

// Builds the simulator's first state as JSON. Entry 2, for instance, gets the number 358400000002.
// The comma goes before each entry but the first, because JSON allows none after the last.
std::string book_state()
{
    std::string entries;
    for (int i = 1; i <= calls; i++)
        entries += std::string(i > 1 ? ", " : "") + "\"" + std::to_string(i) + "\": {\"number\": \"35840000000" +
                   std::to_string(i) + "\", \"type\": 145, \"name\": \"Caller " + std::to_string(i) + "\"}";
    return "{\"phonebook\": {\"SM\": {}, \"MC\": {" + entries + "}}}";
}

}   // namespace

// The simulator lives through both engine runs of a case, so entries not yet deleted at the kill
// meet the second engine. That one works in the first one's directory, with the files and records
// it left.
TEST(PhonecallsE2e, KilledAtAChosenStepOfAPassEachCallIsOneFileAndEachEntryGoes)
{
    enum step { DURING_THIRD_EVENT, RIGHT_AFTER_THIRD_FILE, DURING_SECOND_DELETE };
    struct {
        step at;
        const char *name;
    } cases[] = {
        {DURING_THIRD_EVENT, "while the third call's event runs"},
        // Slow syncs hold the engine between the file's link and its record.
        {RIGHT_AFTER_THIRD_FILE, "as the third call file appears"},
        {DURING_SECOND_DELETE, "while the modem has not answered the second delete"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string work = make_temp_dir("cd2-calls");
        ASSERT_FALSE(work.empty());
        // Records each CALL event's file; the third one waits to be killed while "block" exists.
        std::string script = work + "/event.sh";
        // The event is recorded before the script waits, so the third line is there when the kill
        // comes. The sleep is longer than the 30 seconds the test waits for that step.
        ASSERT_TRUE(write_text_file(script, "#!/bin/sh\necho \"$2\" >> '" + work +
                                                "/events'\n"
                                                "if [ -e '" +
                                                work + "/block' ] && [ $(wc -l < '" + work +
                                                "/events') -eq 3 ]; then touch '" + work +
                                                "/blocked'; sleep 60; fi\n"));
        chmod(script.c_str(), 0755);
        if (c.at == DURING_THIRD_EVENT) {
            ASSERT_TRUE(write_text_file(work + "/block", ""));
        }

        modem_simulator sim;
        modemsim_options mo;
        mo.initial_state = book_state();
        ASSERT_TRUE(sim.start(mo)) << sim.error();
        if (c.at == DURING_SECOND_DELETE) {
            // With no answer to the second delete, the engine can be killed before it learns
            // whether the entry is gone.
            ASSERT_TRUE(sim.fault("silence match=^AT\\+CPBW nth=2"));
        }

        engine_options eo;
        eo.devices[0].device = sim.device();
        eo.devices[0].modem_disabled = false;
        eo.devices[0].settings = {"incoming = no", "phonecalls = yes", "delaytime = 1", "startsleeptime = 0",
                                  "read_timeout = 2"};
        eo.global_settings = {"errorsleeptime = 1", "eventhandler = " + script};
        // At normal speed polling could hardly hit the gap between two file steps, so this case
        // alone loads the slowing library. The second run clears the environment again.
        if (c.at == RIGHT_AFTER_THIRD_FILE)
            eo.environment = {{"LD_PRELOAD", CD2_SLOW_FS}, {"SLOW_FS_MS", "100"}};
        auto run = std::make_unique<engine_run>();
        ASSERT_TRUE(run->start(eo)) << run->error();
        // The second start needs what the killed run left, so the end of this object must not
        // remove the directory.
        run->keep_directory();
        std::string dir = run->dir();
        std::string incoming = run->incoming();

        ASSERT_TRUE(poll_until(
            [&] {
                switch (c.at) {
                case DURING_THIRD_EVENT:
                    return path_exists(work + "/blocked");
                case RIGHT_AFTER_THIRD_FILE:
                    return message_names(incoming).size() >= 3;
                default:
                    // The count comes from the modem's side, so it reaches 2 when the second
                    // delete arrives, without an answer.
                    return sim.count_prefix("AT+CPBW=") >= 2;
                }
            },
            30000))
            << run->log();
        // The negative number addresses the whole process group, so the handlers and a waiting
        // script die with the main process. SIGKILL cannot be caught, which rules out any tidying
        // up.
        ASSERT_EQ(kill(-run->pid(), SIGKILL), 0);
        // Nothing of the first engine may still be writing when the second starts in the same
        // directory.
        ASSERT_TRUE(run->wait_group_gone(10000));
        std::string before = run->log();
        size_t files_before = message_names(incoming).size();

        // Without this the event script could wait again in the second run.
        unlink((work + "/block").c_str());
        eo.dir = dir;
        eo.environment.clear();
        run = std::make_unique<engine_run>();
        ASSERT_TRUE(run->start(eo)) << run->error();
        run->keep_directory();
        // Done once a later pass finds the book empty.
        ASSERT_TRUE(poll_until([&] { return run->count_log("No phonecall entries") > 0; }, 30000))
            << before << run->log();
        run->signal(SIGTERM);
        run->wait_exit(20000);

        std::map<std::string, int> callers;
        for (const std::string &name : message_names(incoming)) {
            std::string text = read_text_file(incoming + "/" + name);
            // The file starts with "From: ", 6 characters, so this takes the caller's number.
            // Counting by number tells a lost call (fewer than five keys) from a doubled one (a
            // count of 2), which a plain file count could mix up.
            callers[text.substr(6, text.find('\n') - 6)]++;
        }
        EXPECT_EQ(callers.size(), (size_t)calls) << files_before << " files at the kill\n" << run->log();
        for (const auto &caller : callers)
            EXPECT_EQ(caller.second, 1) << caller.first << "\n" << before << run->log();
        // The five numbers all begin with these digits, so one search covers every entry.
        EXPECT_EQ(sim.control("get phonebook").find("3584000000"), std::string::npos);
        // Nothing is left waiting for a delete.
        EXPECT_FALSE(path_exists(incoming + "/.quorad-written.LTE1"));
        // HasFailure speaks for the whole test, so after one failed case the directories of the
        // later ones stay too.
        if (!::testing::Test::HasFailure()) {
            remove_tree(dir);
            remove_tree(work);
        }
    }
}
