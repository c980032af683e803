#include <atomic>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <regex>
#include <string>
#include <syslog.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/stats.h"
#include "foundation/test_dir.h"
#include "foundation/text.h"
#include "support/engine_poll.h"

class Logging : public ::testing::Test {
protected:
    test_dir dir;
    std::string log_path;

    void SetUp() override
    {
        set_defaults();
        copy_text(global_settings.logtime_format, sizeof global_settings.logtime_format, "%Y-%m-%d %H:%M:%S");
        copy_text(temp_dir, sizeof temp_dir, dir.path().c_str());
        log_path = dir / "engine.log";
    }
    void TearDown() override
    {
        close_log();
        process_id = -1;
        copy_text(process_title, sizeof process_title, "quorad");
        init_temp_dir();
    }
    std::string log() { return read_text_file(log_path); }
};

TEST_F(Logging, LineFormatAndLevel)
{
    open_log(log_path.c_str(), LOG_DAEMON, 5);
    write_log(5, 0, "Message %i for %s\r\r", 1, "LTE1");
    write_log(6, 0, "too chatty");
    write_log_text(2, 0, "critical text");
    std::string text = log();
    EXPECT_TRUE(std::regex_search(
        text, std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,5, quorad: Message 1 for LTE1\n")))
        << text;
    EXPECT_EQ(text.find("too chatty"), std::string::npos);
    EXPECT_NE(text.find(",2, quorad: critical text\n"), std::string::npos);
}

TEST_F(Logging, EveryLevelPassesAtMinusOne)
{
    open_log(log_path.c_str(), LOG_DAEMON, -1);
    write_log(7, 0, "debug line");
    EXPECT_NE(log().find(",7, quorad: debug line"), std::string::npos);
}

TEST_F(Logging, FormatSharedText)
{
    EXPECT_STREQ(format_shared_text("Cannot read sms file %s.", "/x"), "Cannot read sms file /x.");
    EXPECT_EQ(format_shared_text("%s", "y"), shared_text);
}

// Only a troubled step reaches the trouble file, with its untroubled lines too.
TEST_F(Logging, SmartLoggingCopiesTroubledSteps)
{
    global_settings.smart_logging = 1;
    open_log(log_path.c_str(), LOG_DAEMON, 4);
    process_id = 0;
    copy_text(process_title, sizeof process_title, "LTE1");
    init_stats();

    write_log(7, 0, "quiet step");
    EXPECT_FALSE(log_step_troubled());
    flush_trouble_log();

    write_log(7, 0, "context before");
    write_log(3, 1, "it failed");
    write_log(3, 2, "without trouble line");
    EXPECT_TRUE(log_step_troubled());
    EXPECT_EQ(device_stats[0].status, 't');
    flush_trouble_log();
    EXPECT_FALSE(log_step_troubled());

    std::string trouble = read_text_file(log_path + ".trouble");
    EXPECT_EQ(trouble.find("quiet step"), std::string::npos) << trouble;
    EXPECT_NE(trouble.find("LTE1: context before"), std::string::npos) << trouble;
    EXPECT_NE(trouble.find("LTE1: Trouble: it failed"), std::string::npos) << trouble;
    EXPECT_NE(trouble.find("LTE1: without trouble line"), std::string::npos) << trouble;
    EXPECT_EQ(trouble.find("Trouble: without"), std::string::npos) << trouble;
    EXPECT_EQ(log().find("context before"), std::string::npos);   // below the log level
}

// The alarm text comes from outside (file names, modem answers): one word, never code.
TEST_F(Logging, AlarmHandlerGetsTheTextAsOneWord)
{
    open_log(log_path.c_str(), LOG_DAEMON, 7);
    std::string record = dir / "args";
    std::string handler = dir.write("alarm.sh", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; "
                                                "done > " +
                                                    record + "\n");
    chmod(handler.c_str(), 0755);
    copy_text(global_settings.alarmhandler, sizeof global_settings.alarmhandler, handler.c_str());
    copy_text(global_settings.logtime_format, sizeof global_settings.logtime_format, "%H:%M:%S");
    global_settings.alarmlevel = 4;

    std::string marker = dir / "injected";
    std::string text = "Cannot read sms file \"x\"$(touch " + marker + ")'y'.";
    alarm_text(3, text.c_str());
    std::string args = read_text_file(record);
    EXPECT_TRUE(std::regex_match(
        args, std::regex("\\[ALARM\\]\n\\[\\d\\d:\\d\\d:\\d\\d\\]\n\\[3\\]\n\\[quorad\\]\n\\[.*\\]\n")))
        << args;
    EXPECT_NE(args.find("[" + text + "]"), std::string::npos) << args;
    EXPECT_FALSE(file_exists(marker));

    remove(record.c_str());
    alarm_text(5, "below the alarm level");
    EXPECT_FALSE(file_exists(record));
}

// One call formats, logs a trouble line and raises the alarm of the same level.
TEST_F(Logging, LogAlarmLogsAndAlarmsOneText)
{
    global_settings.smart_logging = 1;
    open_log(log_path.c_str(), LOG_DAEMON, 7);
    std::string record = dir / "args";
    std::string handler = dir.write("alarm.sh", "#!/bin/sh\necho \"$3 $5\" >> " + record + "\n");
    chmod(handler.c_str(), 0755);
    copy_text(global_settings.alarmhandler, sizeof global_settings.alarmhandler, handler.c_str());
    copy_text(global_settings.logtime_format, sizeof global_settings.logtime_format, "%H:%M:%S");
    global_settings.alarmlevel = 3;

    EXPECT_EQ(log_alarm(3, "Cannot read %s file %s.", "blacklist", "/x"), shared_text);
    EXPECT_STREQ(shared_text, "Cannot read blacklist file /x.");
    EXPECT_TRUE(log_step_troubled());
    log_alarm(4, "below the alarm level %i", 4);
    flush_trouble_log();

    EXPECT_EQ(read_text_file(record), "3 Cannot read blacklist file /x.\n");
    std::string text = log();
    EXPECT_NE(text.find(",3, quorad: Cannot read blacklist file /x.\n"), std::string::npos) << text;
    EXPECT_NE(text.find(",4, quorad: below the alarm level 4\n"), std::string::npos) << text;
    EXPECT_NE(read_text_file(log_path + ".trouble").find("Trouble: Cannot read blacklist file /x."),
              std::string::npos);
}

TEST_F(Logging, UnopenableLogEndsTheProcess)
{
    EXPECT_EXIT(open_log((dir / "nodir/engine.log").c_str(), LOG_DAEMON, 7), ::testing::ExitedWithCode(1),
                "Cannot open logfile");
}

// Another thread logging while the process forks must not leave the child
// with the log lock taken (the main process forks beside its status threads).
TEST_F(Logging, ForkedChildCanLogWhileAnotherThreadLogs)
{
    open_log(log_path.c_str(), LOG_DAEMON, 7);
    std::atomic<bool> stop{false};
    std::thread chatter([&] {
        while (!stop)
            write_log(7, 0, "status thread line");
    });
    int stuck = 0;
    for (int i = 0; i < 30; i++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            write_log(6, 0, "child %i", i);
            _exit(0);
        }
        int status = 0;
        bool ended = poll_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 3000);
        if (!ended) {
            stuck++;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
    }
    stop = true;
    chatter.join();
    EXPECT_EQ(stuck, 0);
    if (!stuck) {
        EXPECT_NE(log().find("quorad: child 29\n"), std::string::npos);
    }
}
