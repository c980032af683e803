#include <csignal>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/run.h"
#include "foundation/settings.h"
#include "foundation/test_dir.h"
#include "foundation/text.h"

class RunExternal : public ::testing::Test {
protected:
    test_dir dir;
    std::string log_path;

    void SetUp() override
    {
        set_defaults();
        copy_text(temp_dir, sizeof temp_dir, dir.mkdir("tmp").c_str());
        log_path = dir / "engine.log";
        open_log(log_path.c_str(), LOG_DAEMON, 7);
    }
    void TearDown() override
    {
        close_log();
        init_temp_dir();
    }
    // Counts the files in the capture directory (the fixture's tmp).
    std::string log() { return read_text_file(log_path); }
    int temp_files()
    {
        int n = 0;
        DIR *d = opendir((dir / "tmp").c_str());
        while (struct dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
        return n;
    }
};

TEST_F(RunExternal, OutputGoesIntoTheLog)
{
    EXPECT_EQ(run_external("echo first line; echo second line; echo oops >&2; exit 3", "eventhandler"), 3);
    std::string text = log();
    EXPECT_NE(text.find("Running eventhandler: echo first line;"), std::string::npos) << text;
    EXPECT_NE(text.find("Done: eventhandler, execution time 0 sec., status: 768 (3)"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Exec: eventhandler said something:"), std::string::npos);
    EXPECT_NE(text.find("! first line\n"), std::string::npos);
    EXPECT_NE(text.find("! second line\n"), std::string::npos);
    EXPECT_NE(text.find("Exec: eventhandler encountered errors:"), std::string::npos);
    EXPECT_NE(text.find("! oops\n"), std::string::npos);
    EXPECT_LT(text.find("said something"), text.find("encountered errors"));
    EXPECT_EQ(temp_files(), 0);   // capture files removed
}

TEST_F(RunExternal, ExitStatuses)
{
    const struct {
        const char *command;
        int expected;
    } cases[] = {{"true", 0},
                 {"exit 1", 1},
                 {"exit 2", 2},
                 {"exit 255", 255},
                 {"/nonexistent/program", 127},   // the shell ran: its own status counts
                 {"kill -TERM $$", 128 + 15},
                 {"kill -KILL $$", 128 + 9}};
    for (const auto &c : cases)
        EXPECT_EQ(run_external(c.command, "checkhandler"), c.expected) << c.command;
    EXPECT_NE(log().find("checkhandler was ended by signal 15"), std::string::npos) << log();
}

// A stopping engine ignores further stop signals; its hooks must not inherit that.
TEST_F(RunExternal, HooksStartWithDefaultStopSignals)
{
    const int stops[] = {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGPIPE};
    struct sigaction old_actions[5];
    for (int i = 0; i < 5; i++) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(stops[i], &ignore, &old_actions[i]);
    }
    const struct {
        const char *command;
        int expected;
    } cases[] = {{"kill -TERM $$; exit 3", 128 + SIGTERM},
                 {"kill -INT $$; exit 3", 128 + SIGINT},
                 {"kill -HUP $$; exit 3", 128 + SIGHUP},
                 {"kill -USR1 $$; exit 3", 128 + SIGUSR1},
                 {"kill -PIPE $$; exit 3", 128 + SIGPIPE}};
    for (const auto &c : cases)
        EXPECT_EQ(run_external(c.command, "eventhandler"), c.expected) << c.command;
    for (int i = 0; i < 5; i++)
        sigaction(stops[i], &old_actions[i], nullptr);
}

// A shell that cannot start ran nothing: -1, never an exit status such as ENOENT's 2,
// which a check handler's caller would take for "spooled" and delete the file.
TEST_F(RunExternal, ShellThatCannotStart)
{
    std::string not_executable = dir.write("plain", "#!/bin/sh\ntrue\n");
    chmod(not_executable.c_str(), 0644);
    std::string garbage = dir.write("garbage", std::string("\x7f"
                                                           "ELF\x01\x01\x01",
                                                           7));
    chmod(garbage.c_str(), 0755);
    const struct {
        std::string shell;
        int errno_value;
    } cases[] = {
        {"/nonexistent/sh", ENOENT},
        {dir.path(), EACCES},
        {not_executable, EACCES},
        {garbage, ENOEXEC},
    };
    for (const auto &c : cases) {
        copy_text(global_settings.shell, sizeof global_settings.shell, c.shell.c_str());
        for (const char *label : {"checkhandler", "eventhandler"})
            EXPECT_EQ(run_external(("touch " + (dir / "ran")).c_str(), label), -1) << c.shell << " " << label;
        EXPECT_NE(log().find("Fatal error: execv( " + c.shell + " ) returned: " +
                             std::to_string(c.errno_value) + ", " + strerror(c.errno_value)),
                  std::string::npos)
            << log();
    }
    EXPECT_FALSE(file_exists(dir / "ran"));
    EXPECT_EQ(temp_files(), 0);
}

TEST_F(RunExternal, ShellGetsItsBaseNameAndCaptureFilesTheKind)
{
    copy_text(global_settings.shell, sizeof global_settings.shell, "/bin/bash");
    EXPECT_EQ(run_external(("echo $0; ls " + std::string(temp_dir)).c_str(), "regular_run (modem)"), 0);
    std::string text = log();
    EXPECT_NE(text.find("! bash\n"), std::string::npos) << text;
    EXPECT_NE(text.find("! quorad_regular_run-.modem._1."), std::string::npos) << text;
    EXPECT_NE(text.find("! quorad_regular_run-.modem._2."), std::string::npos) << text;
}

TEST_F(RunExternal, IgnoredOutputMakesNoFiles)
{
    global_settings.ignore_exec_output = 1;
    EXPECT_EQ(
        run_external(("ls " + std::string(temp_dir) + " >" + (dir / "listing")).c_str(), "eventhandler"), 0);
    EXPECT_EQ(read_text_file(dir / "listing"), "");
    EXPECT_EQ(log().find("Exec:"), std::string::npos);
}

// An unusable temporary directory must not cost the event: the hook still runs.
TEST_F(RunExternal, UnusableTempDirStillRunsTheHook)
{
    copy_text(temp_dir, sizeof temp_dir, (dir / "missing").c_str());
    EXPECT_EQ(run_external(("touch " + (dir / "ran")).c_str(), "eventhandler"), 0);
    EXPECT_TRUE(file_exists(dir / "ran"));
    EXPECT_NE(log().find("Running eventhandler without capturing its output"), std::string::npos);
}
