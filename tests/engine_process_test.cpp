// The engine's process tree end to end: the real binary started as the
// service script starts it, real signals, a temporary spool.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/engine.h"
#include "support/temp_dir.h"

namespace {

// What is left of the engine's process group, for failure messages.
std::string leftovers(const engine_run &engine)
{
    std::string text;
    for (pid_t pid : engine.group_processes())
        text += std::to_string(pid) + ": " + engine_run::cmdline(pid) + "\n";
    return text;
}

// Limits in milliseconds for reaching a started state and for a complete shutdown.
const int start_ms = 15000;
const int stop_ms = 15000;

// Gives the argument list as ps shows it, a second view beside engine_run::cmdline. The empty
// header in "args=" suppresses the title line, and a line longer than the buffer is joined from
// several reads. The result is empty if ps cannot be run or finds no such process.
std::string ps_args(pid_t pid)
{
    std::string command = "ps -o args= -p " + std::to_string(pid);
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "";
    char line[4096];
    std::string text;
    while (fgets(line, sizeof(line), pipe))
        text += line;
    pclose(pipe);
    return text;
}

// Clears the list first because a new engine_options already holds a device, which other tests use
// as devices[0]. The modem_disabled field keeps its default here; a test that needs a simulated
// modem sets it to false itself.
engine_options devices(const std::vector<std::string> &names)
{
    engine_options options;
    options.devices.clear();
    for (const std::string &name : names) {
        engine_device device(name);
        device.settings = {"outgoing = no"};
        options.devices.push_back(device);
    }
    return options;
}

// Starts the engine and waits for its main loop; false (with a failure) if not.
bool start(engine_run &engine, const engine_options &options)
{
    if (!engine.start(options)) {
        // ADD_FAILURE with a return is used because the ASSERT macros return without a value and
        // do not compile in a function returning bool.
        ADD_FAILURE() << engine.error();
        return false;
    }
    // A test that expects the start to fail must call engine.start directly: this wait would run
    // for its full 15 seconds and then add a failure of its own.
    if (engine.wait_for_log("Outgoing file checker has started", start_ms) < 0) {
        ADD_FAILURE() << "no main loop:\n" << engine.log();
        return false;
    }
    return true;
}

// The titles are those of the direct children: one for each modem, and one for the notifier. Every
// title is filled with underscores to 11 characters, so LTE1 gets seven of them and NOTIFIER
// three.
struct tree_case {
    std::vector<std::string> names;
    std::vector<std::string> titles;
};

TEST(EngineProcess, ProcessTreeAndCleanShutdown)
{
    const tree_case cases[] = {
        {{"LTE1"}, {"LTE1_______", "NOTIFIER___"}},
        {{"LTE1", "LTE2"}, {"LTE1_______", "LTE2_______", "NOTIFIER___"}},
    };
    for (const tree_case &c : cases) {
        SCOPED_TRACE(c.titles[0] + " and " + std::to_string(c.titles.size() - 1) + " more");
        engine_run engine;
        engine_options options = devices(c.names);
        options.notifier = true;
        ASSERT_TRUE(start(engine, options));
        // The titles are looked up only once the full number of children exists; before that a
        // process still to be created would be taken for a missing one.
        ASSERT_TRUE(engine.wait_children(c.titles.size(), start_ms)) << engine.log();
        for (const std::string &title : c.titles) {
            pid_t pid = engine.child_titled(title);
            ASSERT_GT(pid, 0) << title << " missing";
            // The spaces on both sides make the title a complete argument after -n, so a longer
            // title that merely begins the same way does not match.
            EXPECT_NE(ps_args(pid).find(" -n " + title + " "), std::string::npos) << ps_args(pid);
        }
        EXPECT_NE(engine.cmdline(engine.pid()).find(" -n MAINPROCESS "), std::string::npos);
        for (const char *line : {"Quorad v.* started\\.", "Running in terminal mode\\.",
                                 "Notifier has started\\. PID: ", "All PID's: [0-9]+(,[0-9]+)+$"})
            EXPECT_GE(engine.count_log(line), 1) << line << "\n" << engine.log();
        EXPECT_EQ(read_text_file(engine.pid_file()), std::to_string(engine.pid()) + "\n");

        // A handler finishing a multipart message leaves the info file; shutdown removes it.
        ASSERT_TRUE(write_text_file(engine.info_file(), "sending a multipart message, now part 1 of 2.\n"));
        // The exit is awaited before the files are checked, since they may still be there while
        // the shutdown runs. The wait for the group comes last and catches processes that outlive
        // the main one.
        ASSERT_TRUE(engine.signal(SIGTERM));
        EXPECT_EQ(engine.wait_exit(stop_ms), 0) << engine.log();
        EXPECT_FALSE(path_exists(engine.pid_file()));
        EXPECT_FALSE(path_exists(engine.info_file()));
        EXPECT_TRUE(engine.wait_group_gone(5000)) << "orphans left:\n" << leftovers(engine);
        EXPECT_GE(
            engine.count_log("Quorad mainprocess is awaiting the termination of all modem handlers\\. PID: "),
            1);
        EXPECT_GE(engine.count_log("Quorad mainprocess terminated\\. PID: [0-9]+, was started .*, up "), 1)
            << engine.log();
        // The shutdown line names a handler by its slot number, which is the modem's position in
        // the device list, starting at 0.
        for (size_t slot = 0; slot < c.names.size(); slot++)
            EXPECT_GE(engine.count_log("Modem handler " + std::to_string(slot) + " terminated\\. PID: "), 1)
                << engine.log();
    }
}

TEST(EngineProcess, EveryTerminationSignalStopsTheEngine)
{
    // SIGTERM is missing here because the other tests use it for their normal shutdown.
    for (int sig : {SIGINT, SIGHUP, SIGUSR1}) {
        SCOPED_TRACE(sig);
        engine_run engine;
        ASSERT_TRUE(start(engine, devices({"LTE1"})));
        ASSERT_TRUE(engine.wait_children(1, start_ms));
        ASSERT_TRUE(engine.signal(sig));
        // A second signal while it winds down changes nothing.
        engine.signal(SIGTERM);
        // The status must be 0 as after a single signal. The result of the second signal is not
        // checked, as the first may already have ended the engine.
        EXPECT_EQ(engine.wait_exit(stop_ms), 0) << engine.log();
        EXPECT_TRUE(engine.wait_group_gone(5000));
        EXPECT_FALSE(path_exists(engine.pid_file()));
    }
}

TEST(EngineProcess, KilledHandlerIsReportedAndTheOthersGoOn)
{
    engine_run engine;
    ASSERT_TRUE(start(engine, devices({"LTE1", "LTE2"})));
    ASSERT_TRUE(engine.wait_children(2, start_ms));
    // Both pids are taken while both handlers live: they go into the lock files below, and the one
    // of LTE2 is compared again after the kill.
    pid_t lte1 = engine.child_titled("LTE1_______");
    pid_t lte2 = engine.child_titled("LTE2_______");
    ASSERT_GT(lte1, 0);
    ASSERT_GT(lte2, 0);
    // Locks as a handler killed alone leaves them: the one naming it goes when it is
    // reaped, so its file can be taken again; a lock of a live process stays.
    const std::string own_lock = engine.checked() + "/stuck.LOCK", other_lock = engine.sent() + "/busy.LOCK";
    ASSERT_TRUE(write_text_file(engine.checked() + "/stuck", "To: 358401234567\n\nHello\n"));
    ASSERT_TRUE(write_text_file(own_lock, std::to_string(lte1) + " LTE1\n"));
    ASSERT_TRUE(write_text_file(other_lock, std::to_string(lte2) + " LTE2\n"));
    ASSERT_TRUE(engine.signal(SIGKILL, lte1));
    EXPECT_GE(
        engine.wait_for_log(
            "Modem handler 0 \\(LTE1\\) terminated while mainprocess is still running\\. Killed by signal 9\\.",
            10000),
        0)
        << engine.log();
    // The $ after the pid matters: without it, a line about process 1234 would also satisfy a
    // search for process 123.
    EXPECT_GE(engine.wait_for_log("Removed lock file .*/checked/stuck\\.LOCK of ended process " +
                                      std::to_string(lte1) + "$",
                                  10000),
              0)
        << engine.log();
    EXPECT_FALSE(path_exists(own_lock));
    EXPECT_TRUE(path_exists(other_lock));
    // Signal 0 delivers nothing and only asks whether the process exists, so this shows that the
    // main process survived the loss of a handler.
    EXPECT_EQ(kill(engine.pid(), 0), 0);
    // The same pid as before the kill shows that the handler of LTE2 went on, and was not ended
    // and replaced by a new one.
    EXPECT_EQ(engine.child_titled("LTE2_______"), lte2);

    ASSERT_TRUE(engine.signal(SIGTERM));
    EXPECT_EQ(engine.wait_exit(stop_ms), 0) << engine.log();
    // Only handler 1 is expected in the shutdown lines, because the end of handler 0 was already
    // reported when it was killed.
    EXPECT_GE(engine.count_log("Modem handler 1 terminated\\. PID: "), 1) << engine.log();
    EXPECT_TRUE(engine.wait_group_gone(5000));
}

// A file whose lock a handler killed alone left behind is sent by the other
// handler of its queue once the main process has reaped the dead one.
TEST(EngineProcess, FileLockedByAKilledHandlerIsSentByTheOther)
{
    engine_options options;
    // The devices are built here and not with devices(), whose "outgoing = no" setting does not
    // fit a test in which a handler has to send.
    options.devices = {engine_device("LTE1"), engine_device("LTE2")};
    for (auto &d : options.devices) {
        d.modem_disabled = false;   // each on a simulated modem of its own
        d.settings = {"incoming = no", "delaytime = 1", "startsleeptime = 0", "read_timeout = 1"};
    }
    engine_run engine;
    ASSERT_TRUE(start(engine, options));
    ASSERT_TRUE(engine.wait_children(2, start_ms));
    pid_t lte1 = engine.child_titled("LTE1_______");
    ASSERT_GT(lte1, 0);
    const std::string lock = engine.checked() + "/stuck.LOCK";
    // The lock is in place before the file gets its final name, so no handler can find the file
    // unlocked. It names LTE1 while that process still lives, which keeps LTE2 away until the
    // kill.
    ASSERT_TRUE(write_text_file(lock, std::to_string(lte1) + " LTE1\n"));
    ASSERT_TRUE(write_text_file(engine.checked() + "/.stuck", "To: 358401234567\n\nHello\n"));
    // A rename within one directory is a single step, so the file appears under its final name
    // with its whole text and is never seen half written.
    ASSERT_EQ(rename((engine.checked() + "/.stuck").c_str(), (engine.checked() + "/stuck").c_str()), 0);
    ASSERT_TRUE(engine.signal(SIGKILL, lte1));
    ASSERT_TRUE(poll_until([&] { return path_exists(engine.sent() + "/stuck"); }, 30000)) << engine.log();
    // The newlines on both sides require a complete header line, so the name of the modem
    // elsewhere in the file does not count.
    EXPECT_NE(read_text_file(engine.sent() + "/stuck").find("\nModem: LTE2\n"), std::string::npos);
    // Simulators are indexed by slot, so 1 is the modem of LTE2. The file in the sent directory
    // shows the outcome, and this shows that the sending command really reached that modem.
    EXPECT_GE(engine.simulator(1)->wait_for_command("^AT\\+CMGS=", 1000), 0);
}

TEST(EngineProcess, SecondEngineOnThePidFileStopsAndLeavesTheFirst)
{
    engine_run engine;
    engine_options options = devices({"LTE1"});
    options.check_pid_interval = 1;
    ASSERT_TRUE(start(engine, options));
    engine_run second;
    engine_options again = devices({"LTE1"});
    again.pid_file = engine.pid_file();
    // Started directly and not with the start() helper, since this engine must stop before its
    // main loop.
    ASSERT_TRUE(second.start(again)) << second.error();
    EXPECT_EQ(second.wait_exit(start_ms), 1) << second.log();
    // The pid in the message has to be that of the first engine, read from the shared file, while
    // the second one's own pid is left open in the pattern.
    EXPECT_GE(second.count_log("FATAL ERROR: Looks like another quorad \\(" + std::to_string(engine.pid()) +
                               "\\) is running\\. I \\([0-9]+\\) quit now\\."),
              1)
        << second.log();
    EXPECT_TRUE(second.wait_group_gone(5000));
    // The first engine keeps its pid file and, past two pid checks, keeps running.
    EXPECT_EQ(read_text_file(engine.pid_file()), std::to_string(engine.pid()) + "\n");
    // The poll is meant to run out: a wait of 0 only asks whether the engine has ended, and with a
    // check every second the 2.5 seconds take in two checks.
    EXPECT_FALSE(poll_until([&] { return engine.wait_exit(0) >= 0; }, 2500)) << engine.log();
    EXPECT_EQ(engine.count_log("FATAL ERROR"), 0) << engine.log();
}

TEST(EngineProcess, PidFileNamingAnotherProcessStopsTheEngine)
{
    engine_run engine;
    engine_options options = devices({"LTE1"});
    options.check_pid_interval = 1;
    ASSERT_TRUE(start(engine, options));
    ASSERT_TRUE(engine.wait_children(1, start_ms));
    // Overwriting the file under a running engine stands for another instance having taken it
    // over; the check interval of 1 lets the engine notice well within the 10 seconds below.
    ASSERT_TRUE(write_text_file(engine.pid_file(), "4242\n"));
    EXPECT_EQ(engine.wait_exit(10000), 1) << engine.log();
    EXPECT_GE(engine.count_log("FATAL ERROR: Looks like another quorad \\(4242\\) is running\\."), 1)
        << engine.log();
    EXPECT_GE(engine.count_log("Quorad mainprocess terminated abnormally\\. PID: "), 1);
    // A normal shutdown removes the pid file, but here it must stay with its content untouched,
    // because it no longer names this engine.
    EXPECT_EQ(read_text_file(engine.pid_file()), "4242\n");
    EXPECT_TRUE(engine.wait_group_gone(5000)) << "a handler outlived the main process:\n"
                                              << leftovers(engine);
}

// A failed start must leave nothing behind: no CHILD for the supervisor to
// orphan at every restart, no stale pid file.
TEST(EngineProcess, FailedStartStopsTheChildAndRemovesThePidFile)
{
    engine_run engine;
    engine_options options = devices({"LTE1"});
    // The child would run for 60 seconds, far longer than the 15 and 8 seconds waited below. The
    // group can therefore be gone in time only if the engine stopped the child itself.
    options.global_settings = {"start = /bin/false", "child = /bin/sleep", "child_args = 60"};
    ASSERT_TRUE(engine.start(options)) << engine.error();
    EXPECT_EQ(engine.wait_exit(start_ms), 1) << engine.log();
    EXPECT_GE(engine.count_log("Start script /bin/false returned 1\\."), 1) << engine.log();
    // This line proves that the child was running when the start script failed; without it the
    // empty process group would show nothing about the cleanup.
    EXPECT_GE(engine.count_log("Child /bin/sleep has started\\. PID: "), 1) << engine.log();
    // The $ right after the full stop tells this short form from the line of a normal shutdown,
    // which continues with the PID.
    EXPECT_GE(engine.count_log("Quorad mainprocess terminated\\.$"), 1) << engine.log();
    EXPECT_TRUE(engine.wait_group_gone(8000)) << "the CHILD or its program is still running:\n"
                                              << leftovers(engine);
    EXPECT_FALSE(path_exists(engine.pid_file()));
    EXPECT_EQ(engine.count_log("Outgoing file checker has started"), 0);
}

// One start that must fail with status 1. The line is a regular expression, and a ^ at its start
// demands that nothing, such as a time or a level, stands before the text.
struct start_failure_case {
    const char *what;
    std::vector<std::string> settings;
    std::vector<std::string> args;
    std::string pid_file;   // empty: the harness's
    std::string line;
};

TEST(EngineProcess, OtherStartFailuresLeaveNoPidFile)
{
    const start_failure_case cases[] = {
        {"unknown communicate device",
         {},
         {"-C", "LTE9"},
         "",
         "Unable to talk with LTE9, device not found\\."},
        {"unwritable pid file",
         {},
         {},
         "/nonexistent/dir/quorad.pid",
         "Quorad mainprocess terminated because the pid file /nonexistent/dir/quorad.pid cannot be written\\."},
        {"failing start script", {"start = /bin/false"}, {}, "", "Start script /bin/false returned 1\\."},
        // The configuration's own faults are named on standard error, with the file and line.
        {"configuration that is a directory", {}, {"-c", "/"}, "", "^/: The config file is a directory$"},
        {"empty configuration", {}, {"-c", "/dev/null"}, "", "^/dev/null: The config file is empty$"},
        {"negative delaytime",
         {"delaytime = -5"},
         {},
         "",
         "/quorad\\.conf line [0-9]+: Invalid value for delaytime: \"-5\" \\(a time of 0 or more expected\\)$"},
    };
    for (const start_failure_case &c : cases) {
        SCOPED_TRACE(c.what);
        engine_run engine;
        engine_options options = devices({"LTE1"});
        options.global_settings = c.settings;
        options.extra_args = c.args;
        options.pid_file = c.pid_file;
        ASSERT_TRUE(engine.start(options)) << engine.error();
        EXPECT_EQ(engine.wait_exit(start_ms), 1) << engine.log();
        // The log searched here includes what the engine wrote to standard error, which is how the
        // configuration errors are found in the same way as the log lines.
        EXPECT_GE(engine.count_log(c.line), 1) << engine.log();
        EXPECT_FALSE(path_exists(engine.pid_file()));
        EXPECT_TRUE(engine.wait_group_gone(5000)) << leftovers(engine);
        // The failure must come before the handlers are created, so it is not enough that they are
        // gone at the end.
        EXPECT_EQ(engine.count_log("Modem handler 0 has started"), 0) << engine.log();
    }
}

// Communicate mode talks to one modem: no NOTIFIER, one handler, and the
// main loop still runs.
TEST(EngineProcess, CommunicateModeStartsOnlyItsHandler)
{
    engine_run engine;
    engine_options options = devices({"LTE1", "LTE2"});
    options.notifier = true;
    options.extra_args = {"-C", "LTE2"};
    ASSERT_TRUE(start(engine, options));
    // The $ after the second number makes this an exact count of two processes; a notifier or a
    // second handler would add another comma and number.
    EXPECT_GE(engine.count_log("All PID's: [0-9]+,[0-9]+$"), 1) << engine.log();
    EXPECT_EQ(engine.count_log("Notifier has started"), 0) << engine.log();
    // The handler ends on its own here, before any signal is sent. It is still number 1: choosing
    // LTE2 does not renumber the slots.
    EXPECT_GE(engine.wait_for_log("LTE2: Modem handler 1 terminated\\. PID: ", start_ms), 0) << engine.log();
    EXPECT_EQ(engine.count_log("LTE1"), 0) << engine.log();
    ASSERT_TRUE(engine.signal(SIGTERM));
    EXPECT_EQ(engine.wait_exit(stop_ms), 0) << engine.log();
}

struct user_case {
    std::vector<std::string> settings;
    int status;
    std::string line;
};

// The main process drops root for the configured user before it logs
// anything; a user or group that does not exist stops the start.
TEST(EngineProcess, SwitchesToTheConfiguredUser)
{
    // Only a process with root rights can switch to another user, so without them the cases could
    // not show anything.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // The group name is left open because systems name the group of nobody differently, but both
    // ids must be 65534. The two failing cases must end with status 1 and name what was not found.
    const user_case cases[] = {
        {{"user = nobody"}, 0, "Running as nobody:[a-z]+ \\(65534:65534\\)\\."},
        {{"user = nosuchuser"}, 1, "^User nosuchuser not found\\.$"},
        {{"user = nobody", "group = nosuchgroup"}, 1, "^Group nosuchgroup not found\\.$"},
    };
    for (const user_case &c : cases) {
        SCOPED_TRACE(c.line);
        std::string dir = make_temp_dir("cd2-user");
        ASSERT_FALSE(dir.empty());
        for (const char *sub :
             {"", "/outgoing", "/checked", "/failed", "/sent", "/incoming", "/run", "/tmp"}) {
            mkdir((dir + sub).c_str(), 0777);
            // The mode given to mkdir is cut by the umask, for example from 0777 to 0755 with 022,
            // so chmod sets it again. For the first, empty entry mkdir fails because the directory
            // exists, and chmod alone opens it. The engine needs this to write there as nobody.
            chmod((dir + sub).c_str(), 0777);
        }
        {
            // The inner block destroys the engine before its directory tree is removed below.
            engine_run engine;
            engine_options options = devices({"LTE1"});
            options.dir = dir;
            options.global_settings = c.settings;
            ASSERT_TRUE(engine.start(options)) << engine.error();
            // A case with another status ends by itself, so only the successful one is waited for
            // and then signalled.
            if (c.status == 0) {
                EXPECT_GE(engine.wait_for_log(c.line, start_ms), 0) << engine.log();
                EXPECT_GE(engine.wait_for_log("Outgoing file checker has started", start_ms), 0)
                    << engine.log();
                ASSERT_TRUE(engine.signal(SIGTERM));
            }
            EXPECT_EQ(engine.wait_exit(stop_ms), c.status) << engine.log();
            EXPECT_GE(engine.count_log(c.line), 1) << engine.log();
            EXPECT_FALSE(path_exists(engine.pid_file()));
        }
        ASSERT_TRUE(remove_tree(dir));
    }
}

// A SIGTERM during the start-up only sets the flag: every process is still
// created, each ends at once, and the shutdown is the normal one.
TEST(EngineProcess, TerminationDuringStartUp)
{
    std::string dir = make_temp_dir("cd2-early");
    ASSERT_FALSE(dir.empty());
    std::string script = dir + "/start.sh";
    // The script sends the signal to the pid it reads from the pid file, so the file has to be
    // written before the start script runs. The path is part of the script, which is why the
    // directory is chosen here and handed to the engine.
    ASSERT_TRUE(write_text_file(script, "#!/bin/sh\nkill -TERM $(cat '" + dir + "/run/quorad.pid')\n"));
    chmod(script.c_str(), 0755);
    {
        engine_run engine;
        engine_options options = devices({"LTE1", "LTE2"});
        options.dir = dir;
        options.notifier = true;
        options.global_settings = {"start = " + script};
        ASSERT_TRUE(engine.start(options)) << engine.error();
        EXPECT_EQ(engine.wait_exit(stop_ms), 0) << engine.log();
        for (const char *line : {"Notifier has started", "Outgoing file checker has started",
                                 "Modem handler 0 terminated\\. PID: ", "Modem handler 1 terminated\\. PID: ",
                                 "Quorad mainprocess terminated\\. PID: "})
            EXPECT_GE(engine.count_log(line), 1) << line << "\n" << engine.log();
        EXPECT_TRUE(engine.wait_group_gone(5000)) << leftovers(engine);
    }
    ASSERT_TRUE(remove_tree(dir));
}

// A main process killed outright (the supervisor's last resort) leaves no
// handler holding its modem port and no NOTIFIER signalling a reused pid.
TEST(EngineProcess, KilledMainProcessLeavesNoChildren)
{
    engine_run engine;
    engine_options options = devices({"LTE1", "LTE2"});
    options.notifier = true;
    ASSERT_TRUE(start(engine, options));
    // Two handlers and the notifier must all exist before the kill, or the test could pass without
    // any child to leave behind.
    ASSERT_TRUE(engine.wait_children(3, start_ms));
    ASSERT_TRUE(engine.signal(SIGKILL));
    // The harness reports death by a signal as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(engine.wait_exit(stop_ms), 128 + SIGKILL);
    EXPECT_TRUE(engine.wait_group_gone(10000)) << leftovers(engine);
}

TEST(EngineProcess, ChildEndIsReported)
{
    engine_run engine;
    engine_options options = devices({"LTE1"});
    // The child loops until this file exists, so the test decides when it ends, namely after the
    // main loop is running. The pid in the name keeps test processes running at the same time
    // apart.
    std::string flag = "/tmp/cd2-child-flag-" + std::to_string(getpid());
    options.global_settings = {"child = /bin/sh",
                               "child_args = -c 'while [ ! -e " + flag + " ]; do sleep 0.05; done'"};
    ASSERT_TRUE(start(engine, options));
    ASSERT_TRUE(engine.wait_children(2, start_ms));
    EXPECT_GT(engine.child_titled("CHILD______"), 0);
    ASSERT_TRUE(write_text_file(flag, "go"));
    EXPECT_GE(
        engine.wait_for_log("Child \\(/bin/sh\\) terminated while mainprocess is still running\\. Exited, "
                            "status 127\\.",
                            10000),
        0)
        << engine.log();
    unlink(flag.c_str());
    ASSERT_TRUE(engine.signal(SIGTERM));
    EXPECT_EQ(engine.wait_exit(stop_ms), 0) << engine.log();
}

// The NOTIFIER wakes the main process at once: with a main-process delay of
// a minute, only its SIGCONT can get the file checked within seconds.
TEST(EngineProcess, NotifierWakesTheMainProcess)
{
    engine_run engine;
    engine_options options = devices({"LTE1"});
    options.notifier = true;
    // Each poll below allows 5 seconds, a twelfth of this delay, so a file that waited for the
    // ordinary end of the sleep would be far too late.
    options.global_settings = {"delaytime_mainprocess = 60"};
    ASSERT_TRUE(start(engine, options));
    ASSERT_TRUE(engine.wait_children(2, start_ms));
    const std::string message = "To: 358401234567\n\nHello\n";
    // The loop looks at once at the start and after a handled file; from
    // then on only a wake-up gets a file checked within the minute.
    ASSERT_TRUE(engine.put_outgoing("first", message));
    ASSERT_TRUE(poll_until([&] { return path_exists(engine.checked() + "/first"); }, 5000)) << engine.log();

    ASSERT_TRUE(engine.put_outgoing("renamed-in", message));
    EXPECT_TRUE(poll_until([&] { return path_exists(engine.checked() + "/renamed-in"); }, 5000))
        << engine.log();

    // Written in place: the wake-up comes with the close after writing.
    std::string in_place = engine.outgoing() + "/in-place";
    // O_EXCL makes the open fail if the name is already there, so this is certain to be a new file
    // and not an old one written again.
    int fd = open(in_place.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, message.data(), message.size()), (ssize_t)message.size());
    close(fd);
    EXPECT_TRUE(poll_until([&] { return path_exists(engine.checked() + "/in-place"); }, 5000))
        << engine.log();

    ASSERT_TRUE(engine.signal(SIGTERM));
    EXPECT_EQ(engine.wait_exit(stop_ms), 0) << engine.log();
}

}   // namespace

namespace {

struct request_case {
    std::vector<std::string> args;
    std::string broken_setting;   // makes the configuration unreadable when set
    int status;
    std::string output;
};

// -E and -D answer after the configuration was read, and only then.
TEST(EngineProcess, EncodeAndDecodeRequests)
{
    const request_case cases[] = {
        {{"-E", "Hello"}, "", 0, "C8329BFD06\n"},
        {{"-D", "C8329BFD06"}, "", 0, "Hello\n"},
        {{"-E", "Hello"}, "no_such_setting = 1", 1, ""},
    };
    for (const request_case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        engine_run engine;
        engine_options options = devices({"LTE1"});
        options.extra_args = c.args;
        if (!c.broken_setting.empty())
            options.global_settings = {c.broken_setting};
        ASSERT_TRUE(engine.start(options)) << engine.error();
        EXPECT_EQ(engine.wait_exit(start_ms), c.status) << engine.log();
        if (c.status == 0) {
            // The whole output is compared, so a start message or any other log line beside the
            // answer would fail the test.
            EXPECT_EQ(engine.log(), c.output);
        }
        // On success the one line is the answer itself. With the broken setting neither the text
        // nor its encoding may appear, so the request was not answered before the configuration
        // failed.
        EXPECT_EQ(engine.count_log("C8329BFD06|Hello"), c.status == 0 ? 1 : 0) << engine.log();
        EXPECT_FALSE(path_exists(engine.pid_file()));
        EXPECT_TRUE(engine.wait_group_gone(5000));
    }
}

}   // namespace

namespace {

// A burst of waiting files goes through the checks one per pass without the
// idle delay in between (a minute here).
TEST(EngineProcess, BurstOfFilesIsCheckedWithoutPause)
{
    std::string dir = make_temp_dir("cd2-burst");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(mkdir((dir + "/outgoing").c_str(), 0755), 0);
    // With a pause of 60 seconds after each file, 25 files would need 24 minutes; the poll below
    // allows 15 seconds for all of them. They are written before the engine starts, so the burst
    // is complete at its first pass.
    const int files = 25;
    for (int i = 0; i < files; i++)
        ASSERT_TRUE(
            write_text_file(dir + "/outgoing/burst" + std::to_string(i), "To: 358401234567\n\nHello\n"));
    {
        engine_run engine;
        engine_options options = devices({"LTE1"});
        options.dir = dir;
        options.global_settings = {"delaytime_mainprocess = 60", "trust_outgoing = yes"};
        ASSERT_TRUE(start(engine, options));
        EXPECT_TRUE(poll_until(
            [&] {
                for (int i = 0; i < files; i++)
                    if (!path_exists(dir + "/checked/burst" + std::to_string(i)))
                        return false;
                return true;
            },
            15000))
            << engine.log();
        ASSERT_TRUE(engine.signal(SIGTERM));
        EXPECT_EQ(engine.wait_exit(stop_ms), 0) << engine.log();
    }
    ASSERT_TRUE(remove_tree(dir));
}

}   // namespace
