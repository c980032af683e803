// The NOTIFIER's watch on a real directory.
#include "spooler/engine/notifier.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "foundation/process.h"
#include "foundation/sys.h"
#include "support/engine.h"
#include "support/temp_dir.h"

namespace {

struct name_case {
    unsigned int mask;
    const char *name;
    int qualifies;
};

TEST(Notifier, EventQualifies)
{
    const name_case cases[] = {
        {IN_CLOSE_WRITE, "msg", 1},      {IN_MOVED_TO, "msg", 1},
        {IN_CLOSE_WRITE, ".msg", 0},     {IN_MOVED_TO, "LOCKED.msg", 0},
        {IN_CLOSE_WRITE, "msg.LOCK", 0}, {IN_CLOSE_WRITE, ".LOCK", 0},
        {IN_CLOSE_WRITE, "LOCK", 1},     {IN_MOVED_TO | IN_ISDIR, "subdir", 0},
        {IN_CLOSE_WRITE, "", 0},
    };
    for (const name_case &c : cases)
        EXPECT_EQ(notifier_event_qualifies(c.mask, c.name, (unsigned)strlen(c.name) + (c.name[0] ? 1 : 0)),
                  c.qualifies)
            << c.name;
}

// The watcher runs in a thread and records every wake-up by name (signals
// of one kind would merge and hide a surplus one).
class NotifierWatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        terminate = 0;
        dir = make_temp_dir("cd2-notifier");
        ASSERT_FALSE(dir.empty());
        watcher = std::thread([this] { result = notifier_watch(dir.c_str(), record_wake, this); });
        // The watch is in place once a probe file is seen.
        ASSERT_TRUE(poll_until(
            [&] {
                write_text_file(dir + "/probe", "x");
                return count("probe") > 0;
            },
            5000));
        wakes_for([] {});   // lets the events of surplus probes go by
    }
    void TearDown() override
    {
        terminate = 1;
        write_text_file(dir + "/last", "x");   // lets the blocked read return
        watcher.join();
        terminate = 0;
        EXPECT_EQ(result, 1);
        ASSERT_TRUE(remove_tree(dir));
    }
    static void record_wake(void *context, const char *name)
    {
        NotifierWatch *self = (NotifierWatch *)context;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->names.push_back(name);
    }
    int count(const std::string &name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const std::string &seen : names)
            n += seen == name;
        return n;
    }
    // Wake-ups an action causes: events come in order, so once the marker
    // written after it is seen, every wake-up of the action is in.
    std::vector<std::string> wakes_for(const std::function<void()> &action)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            names.clear();
        }
        action();
        write_text_file(dir + "/marker", "m");
        EXPECT_TRUE(poll_until([&] { return count("marker") > 0; }, 3000));
        sys_unlink_quietly((dir + "/marker").c_str());
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> before;
        for (const std::string &seen : names) {
            if (seen == "marker")
                break;
            before.push_back(seen);
        }
        return before;
    }

    std::string dir;
    std::thread watcher;
    std::mutex mutex;
    std::vector<std::string> names;
    int result = -1;
};

struct action_case {
    const char *what;
    std::function<void(const std::string &)> action;
    std::vector<std::string> expected;
};

TEST_F(NotifierWatch, WakesOncePerCompleteVisibleFile)
{
    const char message[] = "To: 1\n\nhi\n";
    auto mv = [](const std::string &from, const std::string &to) {
        ASSERT_EQ(rename(from.c_str(), to.c_str()), 0);
    };
    const action_case cases[] = {
        {"written in place",
         [&](const std::string &d) { write_text_file(d + "/written", message); },
         {"written"}},
        {"LOCKED name renamed to its final name",
         [&](const std::string &d) {
             write_text_file(d + "/LOCKED.x", message);
             mv(d + "/LOCKED.x", d + "/x");
         },
         {"x"}},
        {"hidden name renamed",
         [&](const std::string &d) {
             write_text_file(d + "/.hidden", message);
             mv(d + "/.hidden", d + "/renamed");
         },
         {"renamed"}},
        {"moved in from elsewhere",
         [&](const std::string &d) {
             write_text_file(d + ".outside", message);
             mv(d + ".outside", d + "/from_outside");
         },
         {"from_outside"}},
        {"lock file", [&](const std::string &d) { write_text_file(d + "/x.LOCK", "1 LTE1\n"); }, {}},
        {"hidden file", [&](const std::string &d) { write_text_file(d + "/.tmp", "partial"); }, {}},
        {"subdirectory", [&](const std::string &d) { mkdir((d + "/sub").c_str(), 0755); }, {}},
        {"file inside a subdirectory",
         [&](const std::string &d) {
             mkdir((d + "/sub2").c_str(), 0755);
             write_text_file(d + "/sub2/inner", message);
         },
         {}},
        {"directory moved in",
         [&](const std::string &d) {
             mkdir((d + ".dir").c_str(), 0755);
             mv(d + ".dir", d + "/moved_dir");
         },
         {}},
    };
    for (const action_case &c : cases)
        EXPECT_EQ(wakes_for([&] { c.action(dir); }), c.expected) << c.what;
}

TEST(Notifier, MissingDirectoryIsAWatchFailure)
{
    terminate = 0;
    int wakes = 0;
    EXPECT_EQ(notifier_watch(
                  "/nonexistent/outgoing", [](void *c, const char *) { ++*(int *)c; }, &wakes),
              0);
    EXPECT_EQ(wakes, 0);
}

}   // namespace
