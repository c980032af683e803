// Timers of the handler loop: when the regular run and the concatenation
// storage purge fall due.
#include <gtest/gtest.h>

#include <ctime>

#include "foundation/timing.h"
#include "spooler/spooler_test_support.h"
#include "spooler/handler/handler.h"

namespace {

class HandlerTimers : public HandlerTestBase {};

}   // namespace

TEST_F(HandlerTimers, RegularRunFallsDueAfterItsInterval)
{
    device_settings[0].modem_disabled = 1;
    time_t now = mono_seconds();
    struct {
        int interval;
        time_t last;
        bool runs;
    } cases[] = {
        {300, 0, true},                                                    // the first call runs at once
        {300, now - 301, true}, {300, now - 10, false},   {0, 0, false},   // interval 0: never
        {-5, 0, false},         {300, now + 86400, true},                  // the clock was set back a day
    };
    for (const auto &c : cases) {
        device_settings[0].regular_run_interval = c.interval;
        time_t last = c.last;
        EXPECT_EQ(regular_run_timer(&last), 1) << c.interval << " " << c.last;
        EXPECT_EQ(last != c.last, c.runs) << c.interval << " " << c.last;
        if (c.runs) {
            EXPECT_GE(last, now);
        }
    }
}

TEST_F(HandlerTimers, PurgeRunsOnlyWithInternalCombiningAndAnAge)
{
    time_t now = mono_seconds();
    struct {
        int device_combine;
        int global_combine;
        int hours;
        int minutes;
        time_t last;
        bool runs;
    } cases[] = {
        {-1, 1, 24, 0, 0, true},        {1, 0, 24, 0, 0, true},
        {0, 1, 24, 0, 0, false},        {-1, 0, 24, 0, 0, false},
        {-1, 1, 0, 0, 0, false},                                          // no age: nothing ever expires
        {-1, 1, 0, 5, 0, true},         {-1, 1, 24, 0, now - 5, false},   // within ic_purge_interval (30 s)
        {-1, 1, 24, 0, now - 31, true}, {-1, 1, 24, 0, now + 86400, true},   // the clock was set back a day
    };
    for (const auto &c : cases) {
        device_settings[0].internal_combine = c.device_combine;
        global_settings.internal_combine = c.global_combine;
        global_settings.ic_purge_hours = c.hours;
        global_settings.ic_purge_minutes = c.minutes;
        global_settings.ic_purge_interval = 30;
        time_t last = c.last;
        purge_timer(&last);
        EXPECT_EQ(last != c.last, c.runs) << c.device_combine << " " << c.global_combine << " " << c.hours
                                          << " " << c.minutes << " " << c.last;
    }
}
