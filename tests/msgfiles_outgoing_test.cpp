// The main process's outgoing checks, end to end: the real binary takes every
// fixture from its outgoing directory into a queue or the failed directory.
#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/engine.h"

// CD2_SOURCE_DIR is set when the tests are built, so the fixtures are found from whatever
// directory the test runs in.
static std::string fixture(const std::string &name)
{
    return read_text_file(std::string(CD2_SOURCE_DIR) + "/tests/fixtures/msgfiles/" + name);
}

// Any file named PWNED below dir (a hook that ran a smuggled command).
static bool pwned_below(const std::string &dir)
{
    // find succeeds whether or not it has found a name, so grep decides: it needs one character of
    // output, and its status is the pipeline's. The name must match as a whole, so a file called
    // "a;touch PWNED" does not count. dir must hold no single quote.
    std::string cmd = "find '" + dir + "' -name PWNED | grep -q .";
    return system(cmd.c_str()) == 0;
}

// Each test gets a directory of its own with an engine running in it. The lists and scripts are
// written before the start because the configuration names them. TearDown also runs when SetUp has
// failed.
class MsgfilesOutgoing : public ::testing::Test {
protected:
    engine_run engine;
    std::string events, alarms;
    std::string queue_a, queue_b;

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/cd2-msgfiles-e2e.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        std::string dir = pattern;
        queue_a = dir + "/queue-a";
        queue_b = dir + "/queue-b";
        mkdir(queue_a.c_str(), 0755);
        mkdir(queue_b.c_str(), 0755);
        mkdir((dir + "/taken").c_str(), 0755);
        events = dir + "/events.log";
        write_text_file(dir + "/blacklist", "35899\n");
        // The blacklist's 35899 lies under 358 here, so a number starting with it meets both
        // lists. 33 is allowed here but belongs to no provider below, which leaves a way to reach
        // the missing provider's reason.
        write_text_file(dir + "/whitelist", "358\n46\n33\n");
        // Each run writes -- and then one bracketed line per argument, so the test can count runs
        // and see where an argument begins and ends.
        write_text_file(dir + "/event.sh",
                        "#!/bin/sh\n{ echo --; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } >> '" +
                            events + "'\n");
        // The file's name picks the verdict. reject- exits with 1, spool- copies the file to taken
        // and exits with 2, broken- kills its own shell so that no exit status is left, and other
        // names get 0.
        write_text_file(dir + "/check.sh", "#!/bin/sh\ncase \"$1\" in\n*reject-*) exit 1;;\n"
                                           "*spool-*) cp -- \"$1\" '" +
                                               dir +
                                               "/taken/'; exit 2;;\n"
                                               "*broken-*) kill -9 $$;;\nesac\nexit 0\n");
        alarms = dir + "/alarms.log";
        write_text_file(dir + "/alarm.sh",
                        "#!/bin/sh\n{ echo --; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } >> '" +
                            alarms + "'\n");
        chmod((dir + "/alarm.sh").c_str(), 0755);
        chmod((dir + "/event.sh").c_str(), 0755);
        chmod((dir + "/check.sh").c_str(), 0755);

        engine_options options;
        options.dir = dir;
        options.notifier = true;
        // The handlers must not take the queued files away while the test looks.
        options.devices[0].settings = {"outgoing = no"};
        options.global_settings = {
            "eventhandler = " + dir + "/event.sh",
            "checkhandler = " + dir + "/check.sh",
            "blacklist = " + dir + "/blacklist",
            "whitelist = " + dir + "/whitelist",
            "delaytime_mainprocess = 1",
            "alarmhandler = " + dir + "/alarm.sh",
            "alarmlevel = 5",
            "trust_outgoing = yes",   // put_outgoing renames complete files into place
        };
        // The letter ties the two sections together: 358 belongs to queue-a and 46 to queue-b. A
        // file that asks for the other queue is refused.
        options.raw_sections = {"[queues]\nA = " + queue_a + "\nB = " + queue_b +
                                "\n\n[providers]\nA = 358\nB = 46\n"};
        ASSERT_TRUE(engine.start(options)) << engine.error();
        // A failed ASSERT in SetUp keeps the test body from running, so no test puts files before
        // an engine that did not come up.
        ASSERT_GE(engine.wait_for_log("Outgoing file checker has started", 10000), 0) << engine.log();
    }
    // A test may have stopped the engine already, so the results of the signal and the wait are
    // ignored here. After a failure, or with CD2_KEEP_E2E set, the directory stays for reading.
    void TearDown() override
    {
        engine.signal(SIGTERM);
        engine.wait_exit(10000);
        bool keep = HasFailure() || getenv("CD2_KEEP_E2E");
        if (keep)
            engine.keep_directory();
        std::string cmd = "rm -rf '" + engine.dir() + "'";
        if (!keep && system(cmd.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << engine.dir();
    }
};

// The files are all put in place before the first wait, so refused, accepted and spooled ones are
// handled side by side. Each is then awaited in the place where it must end.
TEST_F(MsgfilesOutgoing, RefusalsGoodFilesAndHostileNames)
{
    // fixture gives the content and name the file in the outgoing directory. Keeping them apart
    // lets the no-destination content, whose reason is known, run under several hostile names.
    struct refusal {
        std::string fixture, name, reason;
    } refusals[] = {
        {"no-destination", "no-destination", "No destination"},
        {"blacklisted", "blacklisted", "Destination is blacklisted"},
        {"not-whitelisted", "not-whitelisted", "Destination is not whitelisted"},
        {"invalid-alphabet", "invalid-alphabet", "Invalid alphabet"},
        {"wrong-queue", "wrong-queue", "Wrong provider queue"},
        {"no-provider", "no-provider", "Destination number does not match any provider"},
        {"no-text", "no-text", "No text or data"},
        {"invalid-number-type", "invalid-number-type", "Invalid number type"},
        {"reject-by-checkhandler", "reject-by-checkhandler", "Rejected by checkhandler"},
        {"broken-checkhandler", "broken-checkhandler", "Checkhandler failed"},
        {"refused-again", "refused-again", "Wrong provider queue"},
        {"no-destination", "a;touch PWNED", "No destination"},
        {"no-destination", "$(touch PWNED)", "No destination"},
        {"no-destination", "x'y;touch PWNED'", "No destination"},
        {"hostile-queue", "hostile-queue", "Wrong provider queue"},
    };
    // Only queue is a pointer in this declaration. It points to the member queue_a or queue_b,
    // whose path is set in SetUp.
    struct accepted {
        std::string fixture, name, *queue;
    } good[] = {
        {"good-queue-a", "good-queue-a", &queue_a},         {"good-queue-b", "good-queue-b", &queue_b},
        {"good-named-queue", "good-named-queue", &queue_b}, {"good-bom", "good-bom", &queue_a},
        {"good-queue-a", "ok-a;touch PWNED", &queue_a},     {"good-queue-a", "ok-$(touch PWNED)", &queue_a},
    };
    for (const auto &r : refusals)
        ASSERT_TRUE(engine.put_outgoing(r.name, fixture(r.fixture))) << r.name;
    for (const auto &g : good)
        ASSERT_TRUE(engine.put_outgoing(g.name, fixture(g.fixture))) << g.name;
    // Kept out of both tables, because the checkhandler takes this file over and it ends in
    // neither a queue nor the failed directory.
    ASSERT_TRUE(engine.put_outgoing("spool-by-checkhandler", fixture("spool-by-checkhandler")));

    for (const auto &r : refusals) {
        std::string moved = engine.failed() + "/" + r.name;
        ASSERT_TRUE(poll_until([&] { return path_exists(moved); }, 20000)) << r.name << "\n" << engine.log();
        std::string content = read_text_file(moved);
        // The two headers must follow each other directly, so a longer reason or another line
        // between them fails as well.
        EXPECT_NE(content.find("\nFail_reason: " + r.reason + "\nFailed: "), std::string::npos)
            << r.name << ":\n"
            << content;
        // The headers of an earlier refusal must be replaced, not kept beside the new ones.
        EXPECT_EQ(content.find("Old reason"), std::string::npos) << content;
    }
    for (const auto &g : good) {
        std::string queued = *g.queue + "/" + g.name;
        ASSERT_TRUE(poll_until([&] { return path_exists(queued); }, 20000)) << g.name << "\n" << engine.log();
        std::string original = fixture(g.fixture);
        // These three bytes are the UTF-8 byte order mark, which the engine drops. The rest of the
        // file must reach the queue byte for byte.
        if (original.compare(0, 3, "\xEF\xBB\xBF") == 0)
            original = original.substr(3);
        EXPECT_EQ(read_text_file(queued), original) << g.name;
    }
    // The script copies the file before it exits, and the original leaves the outgoing directory
    // only after that, hence two waits in this order.
    ASSERT_TRUE(
        poll_until([&] { return path_exists(engine.dir() + "/taken/spool-by-checkhandler"); }, 20000));
    ASSERT_TRUE(
        poll_until([&] { return !path_exists(engine.outgoing() + "/spool-by-checkhandler"); }, 20000));

    // Each FAILED event ran once, with the failed path as one argument.
    ASSERT_TRUE(poll_until(
        [&] {
            // The log is read anew at each try, because an event may be written later than its
            // file arrives in the failed directory.
            std::string log = read_text_file(events);
            for (const auto &r : refusals)
                if (log.find("--\n[FAILED]\n[" + engine.failed() + "/" + r.name + "]\n") == std::string::npos)
                    return false;
            return true;
        },
        20000))
        << read_text_file(events);
    std::string event_log = read_text_file(events);
    size_t runs = 0;
    // at += 3 steps over the "--\n" just found; without it find would return the same place
    // forever. The count must equal the 15 refusals, so a doubled event or one for an accepted
    // file shows.
    for (size_t at = 0; (at = event_log.find("--\n", at)) != std::string::npos; at += 3)
        runs++;
    EXPECT_EQ(runs, sizeof refusals / sizeof refusals[0]) << event_log;

    // The header value reached the alarm handler as part of one argument.
    std::string alarm_log = read_text_file(alarms);
    // The alarm names the file by its path in the outgoing directory, while the FAILED event above
    // carries the path in the failed one.
    EXPECT_NE(alarm_log.find("[Wrong provider queue $(touch PWNED);`touch PWNED` in file " +
                             engine.outgoing() + "/hostile-queue]\n"),
              std::string::npos)
        << alarm_log;

    // A command would have left its file in the working directory of whatever ran it, so the
    // engine's tree, the test's own directory and the root are looked at.
    EXPECT_FALSE(pwned_below(engine.dir()));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_FALSE(path_exists(std::string(cwd) + "/PWNED"));
    EXPECT_FALSE(path_exists("/PWNED"));

    // The engine keeps running and stops cleanly.
    EXPECT_TRUE(engine.signal(0));
    EXPECT_EQ(engine.count_log("Fatal error"), 0) << engine.log();
    EXPECT_TRUE(engine.signal(SIGTERM));
    EXPECT_EQ(engine.wait_exit(15000), 0) << engine.log();
}

// The language file is read at start-up: any error in it keeps the engine
// from starting; a good one names the result headers of refused files.
TEST(MsgfilesLanguage, ErrorsStopTheStartAndTranslationsNameHeaders)
{
    char pattern[] = "/tmp/cd2-msgfiles-lang.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string dir = pattern;
    {
        write_text_file(dir + "/bad.lang", "From: = -Von:\nbogus = 1\n");
        // Declared inside the braces, so this engine is gone before the second one starts in the
        // same directory.
        engine_run engine;
        engine_options options;
        options.dir = dir;
        options.global_settings = {"language_file = " + dir + "/bad.lang"};
        // start succeeds here although the language file is refused: it launches the process, and
        // the refusal shows as exit status 1.
        ASSERT_TRUE(engine.start(options)) << engine.error();
        EXPECT_EQ(engine.wait_exit(15000), 1) << engine.log();
        // The file has two errors and both must be logged, so reading goes on after the first.
        EXPECT_GE(engine.count_log("translation for From: cannot start with '-' character"), 1)
            << engine.log();
        EXPECT_GE(engine.count_log("Unknown variable in language file: bogus"), 1);
    }
    {
        // Grund: takes the place of Fail_reason:, the bare - leaves the Failed: header out, and
        // An: is read as To:. From: keeps its name.
        write_text_file(dir + "/good.lang", "Fail_reason: = Grund:\nFailed: = -\nTo: = An:\n");
        engine_run engine;
        engine_options options;
        options.dir = dir;
        options.devices[0].settings = {"outgoing = no"};
        options.global_settings = {"language_file = " + dir + "/good.lang", "trust_outgoing = yes",
                                   "delaytime_mainprocess = 1"};
        ASSERT_TRUE(engine.start(options)) << engine.error();
        ASSERT_GE(engine.wait_for_log("Outgoing file checker has started", 10000), 0) << engine.log();
        // Without an An: line this file has no destination. Its old Grund: line must be recognised
        // under the translated name and replaced.
        ASSERT_TRUE(engine.put_outgoing("translated", "From: me\nGrund: old\n\nHello\n"));
        ASSERT_TRUE(engine.put_outgoing("addressed", "An: 358401234567\n\nHello\n"));
        std::string moved = engine.failed() + "/translated";
        ASSERT_TRUE(poll_until([&] { return path_exists(moved); }, 10000)) << engine.log();
        // Comparing the whole file also proves that no Failed: line and no second Grund: line was
        // written.
        EXPECT_EQ(read_text_file(moved), "From: me\nGrund: No destination\n\nHello\n");
        // No queues are set up for this engine, so an accepted file goes to the checked directory.
        ASSERT_TRUE(poll_until([&] { return path_exists(engine.checked() + "/addressed"); }, 10000))
            << engine.log();
        EXPECT_TRUE(engine.signal(SIGTERM));
        EXPECT_EQ(engine.wait_exit(15000), 0) << engine.log();
    }
    // A failed ASSERT returns before this line and leaves the directory for reading.
    std::string cmd = "rm -rf '" + dir + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
}
