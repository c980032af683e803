#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <pthread.h>
#include <regex>
#include <string>
#include <thread>

#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/timing.h"

TEST(Timing, FormatDuration)
{
    const struct {
        long seconds;
        const char *text;
    } cases[] = {{0, "0 min"},
                 {59, "0 min"},
                 {3599, "59 min"},
                 {3600, "1 hours 0 min"},
                 {86399, "23 hours 59 min"},
                 {86400, "1 days 0 hours 0 min"},
                 {90061, "1 days 1 hours 1 min"},
                 {-5, "0 min"}};
    char out[81];
    for (const auto &c : cases) {
        format_duration(out, sizeof out, c.seconds);
        EXPECT_STREQ(out, c.text) << c.seconds;
    }
}

TEST(Timing, MakeDatetimeString)
{
    set_defaults();
    char out[81];
    make_datetime_string(out, sizeof out, "24-02-29", "23:59:58", nullptr);
    EXPECT_STREQ(out, "24-02-29 23:59:58");
    make_datetime_string(out, sizeof out, "24-02-29", "23:59:58", "%Y/%m/%d");
    EXPECT_STREQ(out, "2024/02/29");
    make_datetime_string(out, sizeof out, nullptr, nullptr, "%H:%M:%S.timems.timeus");
    EXPECT_TRUE(std::regex_match(out, std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\.\\d{6}"))) << out;
    char small[6];
    make_datetime_string(small, sizeof small, "24-02-29", "23:59:58", nullptr);
    EXPECT_STREQ(small, "24-02");
}

// One reader of "yy-mm-dd" "hh:mm:ss" for every caller, each with its century rule.
TEST(Timing, LocalStampTimeReadsTheYearByThePivot)
{
    const struct {
        const char *date, *time_text;
        int pivot, year;   // year -1: unusable
    } cases[] = {{"24-02-29", "23:59:58", 100, 2024}, {"99-12-31", "00:00:00", 100, 2099},
                 {"69-01-01", "12:00:00", 70, 2069},  {"70-01-02", "12:00:00", 70, 1970},
                 {"24-02-29", "23:59", 100, -1},      {"24/02/29", "23:59:58", 100, -1}};
    for (const auto &c : cases) {
        time_t t = local_stamp_time(c.date, c.time_text, c.pivot);
        if (c.year < 0) {
            EXPECT_EQ(t, (time_t)-1) << c.date << " " << c.time_text;
            continue;
        }
        struct tm local;
        ASSERT_NE(localtime_r(&t, &local), nullptr);
        EXPECT_EQ(local.tm_year + 1900, c.year) << c.date;
        EXPECT_EQ(local.tm_hour, atoi(c.time_text)) << c.date;
    }
    char out[81];
    make_datetime_string(out, sizeof out, "75-06-01", "10:00:00", "%Y");
    EXPECT_STREQ(out, "1975");
}

TEST(Timing, RandomNumberStaysInRange)
{
    for (int n : {1, 2, 7, 255})
        for (int i = 0; i < 50; i++) {
            int r = random_number(n);
            EXPECT_GE(r, 1);
            EXPECT_LE(r, n);
        }
}

// A flag raised while sleeping ends the sleep at once, not after the full time.
TEST(Timing, SleepsEndOnTerminate)
{
    const struct {
        const char *what;
        int (*sleep)();
    } sleeps[] = {
        {"sleep_seconds", [] { return sleep_seconds(30); }},
        {"sleep_until_usec", [] { return sleep_until_usec(time_usec() + 30000000); }},
    };
    for (const auto &s : sleeps) {
        terminate = 0;
        std::thread raiser([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            terminate = 1;
        });
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(s.sleep(), 1) << s.what;
        raiser.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << s.what;
    }
    terminate = 0;
    EXPECT_EQ(sleep_seconds(0), 0);
    EXPECT_EQ(sleep_until_usec(time_usec() - 1), 0);
}

static int calls;
static int count_and_advance(time_t *last)
{
    calls++;
    *last = mono_seconds();
    return 1;
}
static int refuse(time_t *)
{
    calls++;
    return 0;
}

TEST(Timing, SleepWithRegularRun)
{
    terminate = sigcont_received = 0;
    time_t last = mono_seconds() - 1;   // due right away, then every second
    calls = 0;
    EXPECT_EQ(sleep_with_regular_run(2, count_and_advance, &last, 1), 1);
    EXPECT_GE(calls, 2);   // at least one run inside the sleep and the one at its end

    calls = 0;
    last = mono_seconds() - 5;
    EXPECT_EQ(sleep_with_regular_run(2, refuse, &last, 1), 0);
    EXPECT_EQ(calls, 1);

    // Work waiting, or nothing to sleep: no callback at all.
    calls = 0;
    sigcont_received = 1;
    EXPECT_EQ(sleep_with_regular_run(5, count_and_advance, &last, 1), 1);
    sigcont_received = 0;
    EXPECT_EQ(sleep_with_regular_run(0, count_and_advance, &last, 1), 1);
    EXPECT_EQ(calls, 0);

    // SIGCONT during the sleep ends it early; the closing callback still runs.
    std::thread raiser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        sigcont_received = 1;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sleep_with_regular_run(30, count_and_advance, &last, 0), 1);
    raiser.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(calls, 1);
    sigcont_received = 0;
}
