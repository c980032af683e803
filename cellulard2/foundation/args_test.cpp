#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "foundation/args.h"
#include "foundation/settings.h"

static void parse(std::vector<std::string> words)
{
    words.insert(words.begin(), "quorad");
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    parse_arguments((int)words.size(), argv.data());
}

TEST(CommandLine, Values)
{
    parse({"-n", "MAINPROCESS", "-c/etc/q.conf", "-p", "/run/q.pid", "-i", "/run/q.working", "-l", "1", "-u",
           "sms", "-g", "dialout", "-t", "-C", "LTE1", "-E", "hello"});
    EXPECT_STREQ(command_line.config_file, "/etc/q.conf");
    EXPECT_STREQ(config_file, "/etc/q.conf");
    EXPECT_STREQ(command_line.pidfile, "/run/q.pid");
    EXPECT_STREQ(command_line.infofile, "/run/q.working");
    EXPECT_STREQ(command_line.logfile, "1");
    EXPECT_STREQ(command_line.user, "sms");
    EXPECT_STREQ(command_line.group, "dialout");
    EXPECT_EQ(command_line.terminal, 1);
    EXPECT_STREQ(command_line.communicate, "LTE1");
    EXPECT_STREQ(command_line.text, "hello");
    EXPECT_EQ(command_line.request, REQUEST_ENCODE);

    parse({"-D", "E8329BFD06"});
    EXPECT_EQ(command_line.request, REQUEST_DECODE);
    EXPECT_STREQ(command_line.config_file, "/var/quorad.conf");
    EXPECT_EQ(command_line.terminal, 0);
}

TEST(CommandLine, WordsThatEndTheProcess)
{
    const struct {
        std::vector<std::string> words;
        int status;
        const char *output;   // standard error of the process (death tests see that)
    } cases[] = {
        {{"-x"}, 1, "Unknown option: -x"},
        {{"-c"}, 1, "Option -c needs a value"},
        {{"stray"}, 1, "Unexpected argument: stray"},
        {{"-u", std::string(65, 'u')}, 1, "Value of option -u is too long"},
        {{"-C", std::string(32, 'c')}, 1, "Value of option -C is too long"},
    };
    for (const auto &c : cases)
        EXPECT_EXIT(parse(c.words), ::testing::ExitedWithCode(c.status), c.output) << c.words[0];
}

TEST(CommandLine, InformationRequestsExitZero)
{
    const std::vector<std::vector<std::string>> cases = {{"-h"}, {"-?"}, {"-V"}, {"-s"}, {"-t", "-h"}};
    for (const auto &words : cases)
        EXPECT_EXIT(parse(words), ::testing::ExitedWithCode(0), "") << words.back();
}

TEST(CommandLine, StartAndStopAreRefused)
{
    for (const char *word : {"START", "stop", "Start"})
        EXPECT_EXIT(parse({"-n", "MAINPROCESS", word}), ::testing::ExitedWithCode(0),
                    std::string("Invalid option for quorad: ") + word +
                        "\\. Use the quo3 script \\(or equivalent\\) for start and stop "
                        "operations\\.");
}
