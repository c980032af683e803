// Long received messages end to end: the real engine reads the parts of
// concatenated messages from the simulated modem (stored or routed), keeps
// them in its storage file and writes one file per whole message, also
// across a SIGKILL; the purge writes out or drops parts that waited too long.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/deliver_pdu.h"
#include "support/dir_list.h"
#include "support/engine.h"
#include "support/modemsim.h"
#include "support/temp_dir.h"

namespace {

// Drives the engine against a simulated modem and judges it by what it leaves on disk: message
// files, the storage of waiting parts, the event handler's lines and the log. concat_run owns the
// directory, the simulator and the current engine, so a test can kill the engine and start another
// on the same files and modem. Tests queue PDUs, poll until the modem is empty or files appear,
// then usually let further memory examinations pass so that a late repeat would show.
const char *const REPORT_PDU = "079153485002020006050C91534810325476622152010000006221520100500000";

// part counts from 1, as the tests number their parts. The text is not copied, so it has to
// outlive the struct; the tests use string literals.
struct part_text {
    int part;
    const char *text;
};

// Parts belong together when sender, reference and total agree, so tests vary just those. The
// default stamp is ten minutes old, well inside the purge age; the purge tests pass 25 hours
// instead.
std::string pdu_of(const std::string &sender, int reference, bool wide, bool ucs2, int parts, part_text p,
                   long seconds_ago = 600)
{
    deliver_spec spec;
    spec.sender = sender;
    spec.udh = concat_udh(reference, parts, p.part, wide);
    spec.text = p.text;
    spec.ucs2 = ucs2;
    spec.stamp = stamp_seconds_ago(seconds_ago);
    return deliver_pdu(spec);
}

// Headers end at the first blank line; the rest is returned unchanged, trailing spaces included. A
// file without a blank line gives an empty string.
std::string body(const std::string &file)
{
    size_t at = file.find("\n\n");
    return at == std::string::npos ? "" : file.substr(at + 2);
}

// A simulated modem of its own (it outlives an engine that is killed) and
// the engine on it, with an event handler that records its lines.
struct concat_run {
    concat_run()
    {
        work = make_temp_dir("cd2-concat-e2e");
        events = work + "/events";
        std::string handler = work + "/handler";
        // The script appends its first two arguments as one line, which the tests compare as event
        // name and file path. The file is not cleared between engines, so events of a killed run
        // still count.
        write_text_file(handler, "#!/bin/sh\necho \"$1 $2\" >> '" + events + "'\n");
        chmod(handler.c_str(), 0755);
        report = work + "/report";
        mkdir(report.c_str(), 0755);
        // A fixed directory lets a second engine find the storage and message files of the first.
        options.dir = work;
        options.global_settings = {"errorsleeptime = 1", "eventhandler = " + handler, "report = " + report,
                                   "incoming_utf8 = yes", "decode_unicode_text = yes"};
    }
    // The engine goes first so that it no longer works in the directory being removed. After a
    // failure the directory stays for inspection.
    ~concat_run()
    {
        engine.reset();
        if (!::testing::Test::HasFailure())
            remove_tree(work);
    }

    // Can be called again after a kill. A simulator that already runs is kept with its stored
    // messages, which also lets a test fill the modem before the engine starts. Settings given
    // here are added to the options and stay there for later starts.
    void start(const std::vector<std::string> &global = {})
    {
        if (!sim.running()) {
            ASSERT_TRUE(sim.start()) << sim.error();
        }
        options.devices[0].device = sim.device();
        options.devices[0].modem_disabled = false;
        options.devices[0].settings = {"incoming = yes", "delaytime = 1", "startsleeptime = 0",
                                       "read_timeout = 1"};
        for (const std::string &s : global)
            options.global_settings.push_back(s);
        engine.reset(new engine_run);
        ASSERT_TRUE(engine->start(options)) << engine->error();
    }

    std::string incoming() const { return work + "/incoming"; }
    std::string storage() const { return incoming() + "/LTE1-concatenated"; }

    // Message files of the incoming directory (the storage is none).
    std::vector<std::string> messages() const
    {
        std::vector<std::string> paths;
        for (const std::string &name : visible_names(incoming()))
            if (name != "LTE1-concatenated")
                paths.push_back(incoming() + "/" + name);
        // Sorted paths let callers compare them with the sorted event lines.
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // Sorted by text rather than by path, so expectations do not depend on the names the engine
    // chose.
    std::vector<std::string> bodies() const
    {
        std::vector<std::string> texts;
        for (const std::string &path : messages())
            texts.push_back(body(read_text_file(path)));
        std::sort(texts.begin(), texts.end());
        return texts;
    }

    std::vector<std::string> event_lines() const { return read_sorted_lines(events); }

    // Waits for n more examinations of the modem's memory.
    bool passes(int n, int timeout_ms)
    {
        // Counting starts from now, so earlier examinations do not help: with 7 on record,
        // passes(2) waits for the ninth.
        int start = sim.count_prefix("AT+CPMS?");
        return poll_until([&] { return sim.count_prefix("AT+CPMS?") >= start + n; }, timeout_ms);
    }

    // Empty before the first start, so a failure message can use it at any time.
    std::string log() const { return engine ? engine->log() : ""; }

    modem_simulator sim;
    engine_options options;
    std::unique_ptr<engine_run> engine;
    std::string work, events, report;
};

// Both senders use the same reference and total, so only the sender tells their sets apart. One
// set is in plain text and the other in UCS-2 with umlauts, and a single message lies between
// them.
TEST(ConcatenationEndToEnd, InterleavedSetsOfTwoSendersWithOneReferenceBecomeOneFileEach)
{
    for (bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "16-bit reference" : "8-bit reference");
        // A fresh run for each width, so neither files nor events carry over from the first.
        concat_run run;
        run.start();
        // 0x2A07 does not fit in 8 bits, so the wide case really needs the longer reference.
        int reference = wide ? 0x2A07 : 0x2A;
        const std::string alice = "358401111111", bob = "358402222222";
        auto a = [&](part_text p) { return pdu_of(alice, reference, wide, false, 3, p); };
        auto b = [&](part_text p) { return pdu_of(bob, reference, wide, true, 3, p); };
        deliver_spec single;
        single.text = "Just one part.";
        // The modem holds them out of order and interleaved.
        for (const std::string &pdu :
             {a({3, "and three."}), b({2, "Grüße "}), a({1, "Alpha one, "}), deliver_pdu(single),
              b({3, "aus Köln."}), a({2, "two "}), b({1, "Viele "})})
            ASSERT_GT(run.sim.store("SM", 0, pdu), 0);
        ASSERT_TRUE(poll_until([&] { return run.sim.stored_count() == 0; }, 20000)) << run.log();
        ASSERT_TRUE(poll_until([&] { return run.event_lines().size() == 3; }, 10000)) << run.log();
        // Two more examinations with nothing stored give a repeated file or event time to appear
        // before the checks.
        ASSERT_TRUE(run.passes(2, 20000)) << run.log();

        EXPECT_EQ(run.bodies(), (std::vector<std::string>{"Alpha one, two and three.", "Just one part.",
                                                          "Viele Grüße aus Köln."}));
        std::vector<std::string> expected_events;
        // Each line gets the same prefix, so the sorted order of the paths carries over to the
        // events.
        for (const std::string &path : run.messages())
            expected_events.push_back("RECEIVED " + path);
        EXPECT_EQ(run.event_lines(), expected_events);
        EXPECT_FALSE(path_exists(run.storage()));
        // Two sets of three parts make six lines; the pattern's number prefix fits both senders,
        // and the single message has no part number.
        EXPECT_EQ(run.engine->count_log("SMS received \\(part [0-9]/3\\), From: 35840"), 6);
    }
}

// Parts 3 and 1 are read before the kill and part 2 after it, so the whole text can only come from
// parts kept on disk.
TEST(ConcatenationEndToEnd, PartsReadBeforeAndAfterAKillMakeOneWholeFile)
{
    concat_run run;
    run.start();
    const std::string sender = "358401234567";
    ASSERT_GT(run.sim.store("SM", 0, pdu_of(sender, 0x51, false, false, 3, {3, "three."})), 0);
    ASSERT_GT(run.sim.store("SM", 0, pdu_of(sender, 0x51, false, false, 3, {1, "One "})), 0);
    ASSERT_TRUE(poll_until([&] { return run.sim.stored_count() == 0; }, 20000)) << run.log();
    // The storage holds one line per waiting part, so the newline count is the number of parts
    // kept.
    auto stored_lines = [&] {
        std::string text = read_text_file(run.storage());
        return std::count(text.begin(), text.end(), '\n');
    };
    // An empty modem alone does not show that both parts are in the storage, so this is checked
    // before the kill.
    ASSERT_TRUE(poll_until([&] { return stored_lines() == 2; }, 5000)) << run.log();

    // The negative number addresses the whole process group, and SIGKILL leaves no process a
    // chance to save or tidy up.
    ASSERT_EQ(kill(-run.engine->pid(), SIGKILL), 0);
    // The old processes must be gone before a new engine uses the same directory.
    ASSERT_TRUE(run.engine->wait_group_gone(10000));
    EXPECT_TRUE(run.messages().empty());

    run.start();
    ASSERT_GT(run.sim.store("SM", 0, pdu_of(sender, 0x51, false, false, 3, {2, "two "})), 0);
    ASSERT_TRUE(poll_until([&] { return run.messages().size() == 1; }, 20000)) << run.log();
    ASSERT_TRUE(run.passes(2, 20000)) << run.log();
    EXPECT_EQ(run.bodies(), std::vector<std::string>{"One two three."});
    // The handler's file spans both engines, so one line means that neither run reported the
    // message twice.
    EXPECT_EQ(run.event_lines().size(), 1u);
    EXPECT_FALSE(path_exists(run.storage()));
    EXPECT_EQ(run.sim.stored_count(), 0);
}

// The engine dies between creating the combined file and clearing up its sources. The next engine
// must finish that clean-up without writing any part again.
TEST(ConcatenationEndToEnd, AKillRightAfterTheCombinedFileNeitherLosesNorRepeatsAPart)
{
    concat_run run;
    const std::string sender = "358401234567";
    // Old enough for the purge: a part left behind would be written out as incomplete.
    const long day_and_more = 25 * 3600;
    ASSERT_TRUE(run.sim.start()) << run.sim.error();
    for (part_text p : {part_text{1, "One "}, part_text{2, "two "}})
        ASSERT_GT(run.sim.store("SM", 0, pdu_of(sender, 0x52, false, false, 3, p, day_and_more)), 0);
    // The shim ends the engine when a link is made whose path matches the given text, that is,
    // when a message file appears in the incoming directory.
    run.options.environment = {{"LD_PRELOAD", CD2_SLOW_FS},
                               {"SLOW_FS_MS", "0"},
                               {"SLOW_FS_KILL_AFTER_LINK", "/incoming/LTE1."}};
    // The 48-hour limit keeps the 25-hour-old parts waiting during this run. It has to be the last
    // setting, because pop_back removes it below.
    run.start({"ic_purge_interval = 1", "ic_purge_hours = 48"});
    // The first two parts must have left the modem before the third arrives, so that the third is
    // the one that completes the set.
    ASSERT_TRUE(poll_until([&] { return run.sim.stored_count() == 0; }, 20000)) << run.log();
    ASSERT_GT(run.sim.store("SM", 0, pdu_of(sender, 0x52, false, false, 3, {3, "three."}, day_and_more)), 0);
    // The whole group goes the moment the combined file appears.
    ASSERT_TRUE(run.engine->wait_group_gone(20000)) << run.log();
    // The combined file must have survived the kill, and no other message file may stand beside
    // it.
    ASSERT_EQ(run.messages().size(), 1u);

    run.options.environment.clear();
    run.options.global_settings.pop_back();   // the purge's age is back to a day
    run.start();
    // The kill may leave the third part at the modem and the others in the storage, so both places
    // have to become empty.
    ASSERT_TRUE(poll_until([&] { return run.sim.stored_count() == 0 && !path_exists(run.storage()); }, 20000))
        << run.log();
    ASSERT_TRUE(run.passes(2, 20000)) << run.log();
    // With the age limit back at a day, a forgotten 25-hour-old part would show up here as a
    // second body.
    EXPECT_EQ(run.bodies(), std::vector<std::string>{"One two three."}) << run.log();
}

// Part 2 of 3 is never sent, so the set cannot complete and only the purge can clear the storage.
// The setting decides between one file for each waiting part and none at all.
TEST(ConcatenationEndToEnd, PartsPastThePurgeAgeAreWrittenOutOrDropped)
{
    struct {
        const char *purge_read;
        size_t files;
    } cases[] = {{"yes", 2}, {"no", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("ic_purge_read = ") + c.purge_read);
        concat_run run;
        const std::string sender = "358401234567";
        const long day_and_more = 25 * 3600;
        ASSERT_TRUE(run.sim.start()) << run.sim.error();
        ASSERT_GT(run.sim.store("SM", 0, pdu_of(sender, 0x61, false, false, 3, {1, "Early "}, day_and_more)),
                  0);
        ASSERT_GT(run.sim.store("SM", 0, pdu_of(sender, 0x61, false, false, 3, {3, "late."}, day_and_more)),
                  0);
        run.start({std::string("ic_purge_read = ") + c.purge_read, "ic_purge_interval = 1"});
        // Waiting for the purge check first matters, since a storage file not yet created would
        // satisfy the next condition at once.
        ASSERT_GE(run.engine->wait_for_log("Checking if concatenation storage has expired", 20000), 0)
            << run.log();
        ASSERT_TRUE(poll_until([&] { return !path_exists(run.storage()); }, 10000)) << run.log();
        ASSERT_TRUE(run.passes(1, 10000));
        std::vector<std::string> files = run.messages();
        ASSERT_EQ(files.size(), c.files) << run.log();
        if (c.files) {
            // The parts come out separately with their own texts; they are not joined across the
            // gap.
            EXPECT_EQ(run.bodies(), (std::vector<std::string>{"Early ", "late."}));
            for (const std::string &path : files)
                EXPECT_NE(read_text_file(path).find("\nIncomplete: yes\n"), std::string::npos);
        } else {
            // Parts 1 and 3 must each leave a line in the log, as no file tells of them.
            EXPECT_EQ(run.engine->count_log("Dropped an expired part [13]/3 from 358401234567"), 2);
        }
        // Neither outcome runs the event handler: purged parts count as no received message.
        EXPECT_TRUE(run.event_lines().empty());
    }
}

// Here PDUs are pushed to the engine by the simulator's cmt and cds commands instead of being read
// from the modem's memory.
TEST(ConcatenationEndToEnd, RoutedMessagesReportsAndPartsAreWritten)
{
    concat_run run;
    run.start();
    // One examination shows that the engine is at work on the modem before anything is routed to
    // it.
    ASSERT_TRUE(run.passes(1, 20000)) << run.log();
    deliver_spec single;
    single.text = "Routed to you.";
    ASSERT_TRUE(run.sim.ok("cmt " + deliver_pdu(single)));
    ASSERT_TRUE(run.sim.ok(std::string("cds ") + REPORT_PDU));
    ASSERT_TRUE(poll_until([&] { return run.event_lines().size() == 2; }, 20000)) << run.log();
    // A single body also shows that the report did not land among the incoming messages.
    EXPECT_EQ(run.bodies(), std::vector<std::string>{"Routed to you."});
    std::vector<std::string> reports = visible_names(run.report);
    ASSERT_EQ(reports.size(), 1u);
    // The event lines are sorted, and RECEIVED comes before REPORT whichever was handled first.
    EXPECT_EQ(run.event_lines(), (std::vector<std::string>{"RECEIVED " + run.messages()[0],
                                                           "REPORT " + run.report + "/" + reports[0]}));

    const std::string sender = "358409876543";
    // The last part comes first in the text, so the engine has to order the parts by number and
    // not by arrival.
    for (part_text p : {part_text{2, "by "}, part_text{3, "parts."}, part_text{1, "Routed "}})
        ASSERT_TRUE(run.sim.ok("cmt " + pdu_of(sender, 0x4321, true, false, 3, p)));
    // Three parts add one event to the two already there, since the handler runs for the whole
    // message.
    ASSERT_TRUE(poll_until([&] { return run.event_lines().size() == 3; }, 20000)) << run.log();
    EXPECT_EQ(run.bodies(), (std::vector<std::string>{"Routed by parts.", "Routed to you."}));
    EXPECT_FALSE(path_exists(run.storage()));
}

}   // namespace
