/*
 * Runs the statistics code against real files in a temporary directory, with two named devices and
 * two unnamed slots. The fixture fills the settings before init_stats, and the tests then compare
 * the records in memory with the text on disk.
 */
#include <gtest/gtest.h>
#include <string>

#include "foundation/settings.h"
#include "foundation/stats.h"
#include "foundation/test_dir.h"
#include "foundation/text.h"

class Statistics : public ::testing::Test {
protected:
    test_dir dir;
    void SetUp() override
    {
        set_defaults();
        copy_text(global_settings.stats, sizeof global_settings.stats, dir.path().c_str());
        copy_text(device_settings[0].name, sizeof device_settings[0].name, "LTE1");
        copy_text(device_settings[1].name, sizeof device_settings[1].name, "LTE2");
        init_stats();
    }
};

TEST_F(Statistics, InitialRecords)
{
    EXPECT_EQ(device_stats[0].status, 'i');
    EXPECT_EQ(device_stats[3].ssi, -1);
    ASSERT_NE(shared_buffer, nullptr);
    EXPECT_EQ(shared_buffer[0], 0);
}

TEST_F(Statistics, MessageCounterFileAccumulates)
{
    update_message_counter(0, "LTE1");
    EXPECT_EQ(read_text_file(dir / "LTE1.counter"), "LTE1: 0\n");
    update_message_counter(3, "LTE1");
    update_message_counter(2, "LTE1");
    EXPECT_EQ(read_text_file(dir / "LTE1.counter"), "LTE1: 5\n");
    EXPECT_EQ(device_stats[0].message_counter, 5);

    dir.write("LTE2.counter", "LTE2: 41\n");   // a total kept from an earlier run
    update_message_counter(1, "LTE2");
    EXPECT_EQ(device_stats[1].message_counter, 42);

    // An empty directory setting turns the counter off entirely: the record in memory stays at 5
    // as well.
    global_settings.stats[0] = 0;
    update_message_counter(1, "LTE1");
    EXPECT_EQ(device_stats[0].message_counter, 5);
}

TEST_F(Statistics, SnapshotRoundTrip)
{
    device_stats[0].succeeded = 7;
    device_stats[0].failed = 2;
    device_stats[1].received = 11;
    device_stats[1].block_count = 1;
    failed_message_count = 4;
    save_stats();
    // Wipes the records in memory, so the values checked after load_stats can only have come from
    // the file.
    init_stats();
    EXPECT_EQ(device_stats[0].succeeded, 0);
    load_stats();
    EXPECT_EQ(device_stats[0].succeeded, 7);
    EXPECT_EQ(device_stats[0].failed, 2);
    EXPECT_EQ(device_stats[1].received, 11);
    EXPECT_EQ(device_stats[1].block_count, 1);
    EXPECT_EQ(failed_message_count, 4);

    reset_stats();
    EXPECT_EQ(failed_message_count, 0);

    global_settings.stats_interval = 0;   // no snapshot then
    // The snapshot saved earlier in this test has to go first, or the check below would find that
    // one.
    remove((dir / "stats.tmp").c_str());
    save_stats();
    EXPECT_FALSE(file_exists(dir / "stats.tmp"));
}
