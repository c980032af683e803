#include <gtest/gtest.h>
#include <string>

#include "foundation/config_test_support.h"
#include "foundation/settings.h"
#include "foundation/test_dir.h"
#include "foundation/text.h"
#include "spooler/msgfiles/lists.h"

class NumberLists : public ::testing::Test {
protected:
    test_dir dir;
    void SetUp() override { set_defaults(); }
    void use_blacklist(const std::string &text)
    {
        copy_text(global_settings.blacklist, sizeof global_settings.blacklist,
                  dir.write("black", text).c_str());
    }
    void use_whitelist(const std::string &text)
    {
        copy_text(global_settings.whitelist, sizeof global_settings.whitelist,
                  dir.write("white", text).c_str());
    }
};

TEST_F(NumberLists, WithoutFilesEverythingPasses)
{
    char queue[32] = "";
    EXPECT_EQ(in_blacklist("358401"), 0);
    EXPECT_EQ(in_whitelist("358401", queue), 1);
    EXPECT_EQ(queue[0], 0);
}

TEST_F(NumberLists, Blacklist)
{
    use_blacklist("# spammers\n\n  35840  # whole range\n46701234\n#" + std::string(254, '-') + "1\n");
    const struct {
        const char *number;
        int expected;
    } cases[] = {{"358401111", 1}, {"s358401111", 1}, {"46701234", 1}, {"4670123", 0},
                 {"358411111", 0}, {"", 0},           {"12345", 0}};   // 1 stands in a long comment
    for (const auto &c : cases)
        EXPECT_EQ(in_blacklist(c.number), c.expected) << c.number;
}

TEST_F(NumberLists, WhitelistSkipsEmptyLinesAndNamesQueues)
{
    // Blank and comment-only lines would be empty prefixes matching every number.
    use_whitelist("\n   \n# only comment\n358\n[priority]\n46701\n");
    const struct {
        const char *number;
        int expected;
        const char *queue;
    } cases[] = {{"358401", 1, ""},
                 {"s358401", 1, ""},
                 {"467012345", 1, "priority"},
                 {"4670", 0, ""},
                 {"1234", 0, ""}};
    for (const auto &c : cases) {
        char queue[32] = "";
        EXPECT_EQ(in_whitelist(c.number, queue), c.expected) << c.number;
        EXPECT_STREQ(queue, c.queue) << c.number;
    }
    char given[32] = "mine";
    EXPECT_EQ(in_whitelist("467012345", given), 1);
    EXPECT_STREQ(given, "mine");   // a queue the file named stays
}

TEST_F(NumberLists, UnreadableListStopsTheEngine)
{
    copy_text(global_settings.blacklist, sizeof global_settings.blacklist, (dir / "missing").c_str());
    EXPECT_EXIT(in_blacklist("1"), ::testing::ExitedWithCode(1), "");
    set_defaults();
    copy_text(global_settings.whitelist, sizeof global_settings.whitelist, (dir / "missing").c_str());
    char queue[32] = "";
    EXPECT_EXIT(in_whitelist("1", queue), ::testing::ExitedWithCode(1), "");
}

// Which directories a modem searches, in order, for its queue names.
TEST(QueueSearch, OnlyAnEmptySecondNameEndsTheSearchEarly)
{
    set_defaults();
    const char *table[] = {"A", "B", "C"};
    for (int i = 0; i < 3; i++) {
        copy_text(queues[i].name, sizeof queues[i].name, table[i]);
        copy_text(queues[i].directory, sizeof queues[i].directory, (std::string("/q") + table[i]).c_str());
    }
    const struct {
        const char *names[4];
        const char *searched;
    } cases[] = {
        {{"A", "", "", ""}, "/qA "},
        {{"A", "", "C", ""}, "/qA "},            // the second name empty: the search ends after the first
        {{"A", "B", "", "C"}, "/qA /qB /qC "},   // any later empty name is passed over
        {{"A", "B", "C", ""}, "/qA /qB /qC "},
        {{"", "B", "", ""}, "/qB "},         // an empty first name gives no directory
        {{"X", "B", "A", ""}, "/qB /qA "},   // no such queue: the next name
        {{"", "", "", ""}, ""},
    };
    for (const auto &c : cases) {
        char names[4][32] = {};
        for (int i = 0; i < 4; i++)
            copy_text(names[i], 32, c.names[i]);
        std::string searched;
        char directory[PATH_TEXT];
        for (int i = 0, found; (found = modem_queue_dir(names, i, directory)) >= 0; i++)
            if (found)
                searched += std::string(directory) + " ";
        EXPECT_EQ(searched, c.searched)
            << c.names[0] << "," << c.names[1] << "," << c.names[2] << "," << c.names[3];
    }
    // Without queues a modem without names takes the checked directory.
    set_defaults();
    char none[4][32] = {};
    char directory[PATH_TEXT];
    EXPECT_EQ(modem_queue_dir(none, 0, directory), 1);
    EXPECT_STREQ(directory, global_settings.checked);
    EXPECT_EQ(modem_queue_dir(none, 1, directory), -1);
}

TEST_F(ConfigReader, QueuesAndProviders)
{
    ASSERT_TRUE(read("devices = LTE1\n"
                     "checked = /spool/checked\n"
                     "[queues]\nA = /q/a\nB = /q/b\n"
                     "[providers]\nA = 358, 46\nB = 4\n"
                     "[LTE1]\ndevice = /dev/null\nqueues = A, B\n"))
        << errors;
    char directory[PATH_TEXT];
    const struct {
        const char *text;
        int index;
        const char *directory;
    } cases[] = {
        {"46701234", 0, "/q/a"}, {"358401", 0, "/q/a"}, {"4712", 1, "/q/b"},
        {"B", 1, "/q/b"},        {"A", 0, "/q/a"},      {"a", -1, ""},
        {"C", -1, ""},           {"1234", -1, ""},      {"s4712", -1, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(get_queue_dir(c.text, directory), c.index) << c.text;
        EXPECT_STREQ(directory, c.directory) << c.text;
    }
}

TEST_F(ConfigReader, NoQueueGivesTheCheckedDirectory)
{
    ASSERT_TRUE(read("devices = LTE1\nchecked = /spool/checked\n[LTE1]\ndevice = /dev/null\n"));
    char directory[PATH_TEXT];
    EXPECT_EQ(get_queue_dir("46701", directory), -2);
    EXPECT_STREQ(directory, "/spool/checked");
}
