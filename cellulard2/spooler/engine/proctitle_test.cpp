// Argument-list titles of the engine's processes.
#include "spooler/engine/proctitle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/settings.h"

namespace {

// Argument words laid out one after the other, as the kernel does.
struct argument_area {
    explicit argument_area(const std::vector<std::string> &words)
    {
        for (const std::string &w : words)
            bytes.insert(bytes.end(), w.c_str(), w.c_str() + w.size() + 1);
        size_t at = 0;
        for (const std::string &w : words) {
            argv.push_back(bytes.data() + at);
            at += w.size() + 1;
        }
        argv.push_back(nullptr);
    }
    std::vector<std::string> words() const
    {
        std::vector<std::string> out;
        for (char *p : argv)
            if (p)
                out.push_back(p);
        return out;
    }
    int argc() const { return (int)argv.size() - 1; }
    std::vector<char> bytes;
    std::vector<char *> argv;
};

struct title_case {
    std::vector<std::string> args;
    const char *title;
    std::vector<std::string> expected;
};

TEST(ProcessTitle, OverwritesThePlaceholder)
{
    set_defaults();
    const title_case cases[] = {
        {{"cellulard2", "-n", "MAINPROCESS", "-p", "x"},
         "LTE1",
         {"cellulard2", "-n", "LTE1_______", "-p", "x"}},
        {{"cellulard2", "-n", "MAINPROCESS"}, "NOTIFIER", {"cellulard2", "-n", "NOTIFIER___"}},
        {{"cellulard2", "-n", "MAINPROCESS"}, "CHILD", {"cellulard2", "-n", "CHILD______"}},
        {{"cellulard2", "-n", "MAINPROCESS"}, "AVERYLONGDEVICENAME", {"cellulard2", "-n", "AVERYLONGDE"}},
        {{"cellulard2", "-nMAINPROCESS"}, "LTE2", {"cellulard2", "-nLTE2_______"}},
        {{"cellulard2", "MAINPROCESSXY"}, "LTE1", {"cellulard2", "LTE1_________"}},
        {{"cellulard2", "-c", "conf"}, "LTE1", {"cellulard2", "-c", "conf"}},
        {{"cellulard2", "-n", "MAINPROCESS", "MAINPROCESS"},
         "LTE1",
         {"cellulard2", "-n", "LTE1_______", "MAINPROCESS"}},
    };
    for (const title_case &c : cases) {
        argument_area area(c.args);
        set_process_title(area.argc(), area.argv.data(), c.title);
        EXPECT_EQ(area.words(), c.expected) << c.title;
    }
}

TEST(ProcessTitle, LinuxPsTrickUsesTheWholeArea)
{
    set_defaults();
    global_settings.use_linux_ps_trick = 1;
    argument_area area({"/usr/sbin/cellulard2", "-n", "MAINPROCESS", "-c", "/etc/q.conf"});
    size_t total = area.bytes.size();
    rewrite_argument_list(area.argc(), area.argv.data());
    EXPECT_STREQ(area.bytes.data(), "quorad: MAINPROCESS");
    set_process_title(area.argc(), area.argv.data(), "LTE1");
    EXPECT_STREQ(area.bytes.data(), "quorad: LTE1");
    // Nothing written past the bytes the words had.
    EXPECT_EQ(area.bytes.size(), total);
    EXPECT_EQ(area.bytes[total - 1], 0);

    argument_area tiny({"q", "-n"});
    rewrite_argument_list(tiny.argc(), tiny.argv.data());
    EXPECT_EQ(std::string(tiny.bytes.data()),
              std::string("quorad: MAINPROCESS").substr(0, tiny.bytes.size() - 1));
    set_process_title(tiny.argc(), tiny.argv.data(), "LTE1");
    EXPECT_EQ(tiny.bytes.back(), 0);
    global_settings.use_linux_ps_trick = 0;
}

}   // namespace
