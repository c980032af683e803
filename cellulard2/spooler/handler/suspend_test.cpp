// Suspend file: which lines suspend which modem, and the handler held,
// released and refreshed against the simulated modem.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "modem/modem.h"
#include "spooler/handler/handler_startup.h"
#include "spooler/spooler_test_support.h"
#include "spooler/handler/suspend.h"
#include "spooler/state/handler_state.h"
#include "support/engine_poll.h"

TEST(SuspendLine, NamesTheModemByNamePatternOrAll)
{
    struct {
        const char *line;
        const char *name;
        int suspends;
    } cases[] = {
        {"LTE1: SIM card exchange", "LTE1", 1}, {"LTE2: SIM card exchange", "LTE1", 0},
        {"LTE1x: maintenance", "LTE1", 0},   // the name must be followed by the colon
        {"lte1: maintenance", "LTE1", 0},    // case-sensitive
        {"ALL: maintenance", "LTE2", 1},        {"LTE*: upgrade", "LTE1", 1},
        {"LTE*: upgrade", "LTE2", 1},           {"LTX*: upgrade", "LTE1", 0},
        {"*: everything", "GSM7", 1},           {"LTE1", "LTE1", 0},
        {"note LTE1: later", "LTE1", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(suspend_line_matches(c.line, c.name), c.suspends) << c.line << " / " << c.name;
}

namespace {

class SuspendFile : public HandlerTestBase {
protected:
    void SetUp() override
    {
        HandlerTestBase::SetUp();
        strcpy(device_settings[1].name, "LTE2");
        path = dir + "/suspend";
    }
    std::string path;
};

}   // namespace

TEST_F(SuspendFile, FirstSuspendingLineGivesTheCleanedReason)
{
    struct {
        const char *text;
        int suspends;
        int known;
        const char *reason;
    } cases[] = {
        {"LTE2: other\n\tLTE1:  SIM\x01 card exchange \r\nALL: later\n", 1, 1, "SIM card exchange"},
        {"LTE2: only the other\n", 0, 1, ""},
        {"LTE9: no such modem\nfree text\n", 0, 0, ""},
        {"", 0, 1, ""},
        {"\n  \n", 0, 1, ""},
    };
    for (const auto &c : cases) {
        write_file(path, c.text);
        suspend_scan scan;
        ASSERT_EQ(scan_suspend_file(path.c_str(), "LTE1", scan), 1) << c.text;
        EXPECT_EQ(scan.suspends, c.suspends) << c.text;
        EXPECT_EQ(scan.names_known, c.known) << c.text;
        EXPECT_STREQ(scan.reason, c.reason) << c.text;
    }
    sys_unlink_quietly(path.c_str());
    suspend_scan scan;
    EXPECT_EQ(scan_suspend_file(path.c_str(), "LTE1", scan), 0);
    mkdir(path.c_str(), 0755);   // opens, but cannot be read
    EXPECT_EQ(scan_suspend_file(path.c_str(), "LTE1", scan), 0);
}

// A FIFO, a device or a huge file as the suspend file neither holds nor spins the reader.
TEST_F(SuspendFile, FifoDeviceOrHugeFileReadsAsUnreadableAtOnce)
{
    std::string fifo = dir + "/fifo", zero = dir + "/zero", huge = dir + "/huge";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
    int fd = open(huge.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1L << 30), 0);   // a gigabyte of zeros, sparse
    close(fd);
    for (const std::string &file : {fifo, zero, huge}) {
        int result = run_bounded(
            [&] {
                suspend_scan scan;
                return scan_suspend_file(file.c_str(), "LTE1", scan) == 0 && !scan.suspends ? 0 : 1;
            },
            5000);
        EXPECT_NE(result, -1) << file << " held the reader";
        EXPECT_EQ(result, 0) << file;
    }
}

namespace {

// check_suspend with the real link on the simulated modem.
class Suspend : public SimulatedModemTest {
protected:
    void SetUp() override
    {
        SimulatedModemTest::SetUp();
        strcpy(device_settings[1].name, "LTE2");
        path = dir + "/suspend";
        strcpy(global_settings.suspend, path.c_str());
        global_settings.delaytime = 1;
        device_settings_record &dev = device_settings[0];
        dev.startsleeptime = 0;
        strcpy(dev.start, "AT+CFUN=1\r");
        strcpy(dev.stop, "AT+CFUN=4\r");
        sigusr2_received = 0;
    }
    void TearDown() override
    {
        sigusr2_received = 0;
        SimulatedModemTest::TearDown();
    }

    // Runs check_suspend(started) in a thread while `during` acts on the suspended handler.
    template <typename F> int held(int started, F during)
    {
        int result = -1;
        std::thread handler([&] { result = check_suspend(started); });
        during();
        handler.join();
        return result;
    }

    bool logged(const std::string &text) const { return log_text().find(text) != std::string::npos; }
    bool wait_logged(const std::string &text) const
    {
        return poll_until([&] { return logged(text); }, 5000);
    }
    std::string path;
};

}   // namespace

TEST_F(Suspend, NamedModemStopsUntilItsLineGoesAndStartsAgain)
{
    ASSERT_EQ(ensure_modem_open(), 1);
    strcpy(modem_link_state.imsi, "244911234567890");
    write_file(path, "LTE1: SIM card exchange\n");
    int result = held(1, [&] {
        ASSERT_TRUE(wait_logged("Suspend started. SIM card exchange")) << log_text();
        EXPECT_EQ(modem_handle, -1);
        size_t commands = sim.commands().size();
        write_file(path, "LTE2: other modem\n");
        ASSERT_TRUE(wait_logged("Suspend ended.")) << log_text();
        EXPECT_EQ(sim.commands()[commands - 1], "AT+CFUN=4");
    });
    EXPECT_EQ(result, 2);
    EXPECT_EQ(sent("AT+CFUN=4"), 1);
    EXPECT_EQ(sent("AT+CFUN=1"), 1);
    EXPECT_GE(modem_handle, 0);
    EXPECT_STREQ(modem_link_state.imsi, "");   // read again: the SIM may have changed
    // Unchanged file: not read again, nothing suspended.
    EXPECT_EQ(check_suspend(1), 1);
}

// A refresh sets the modem's settings back to defaults: what the link learned under them
// goes too, so the identity is read and the network checked again.
TEST_F(Suspend, ConfigurationRefreshForgetsWhatTheLinkLearned)
{
    std::string config = dir + "/quorad.conf";
    strcpy(config_file, config.c_str());
    write_file(config, "devices = LTE1\n[LTE1]\ndevice = " + sim.device() + "\nread_timeout = 1\n");
    device_settings_record &dev = device_settings[0];
    dev.read_configuration_after_suspend = 1;
    dev.read_identity_after_suspend = 0;
    strcpy(modem_link_state.imsi, "244911234567890");
    strcpy(modem_link_state.imei, "ERROR");
    modem_link_state.no_registration_query = 1;
    ASSERT_FALSE(network_checked());
    ASSERT_EQ(ensure_modem_open(), 1);
    write_file(path, "LTE1: new settings\n");
    int result = held(1, [&] {
        ASSERT_TRUE(wait_logged("Suspend started. new settings")) << log_text();
        sys_unlink_quietly(path.c_str());
    });
    EXPECT_EQ(result, 2);
    EXPECT_TRUE(logged("Configuration refreshed.")) << log_text();
    EXPECT_STREQ(modem_link_state.imsi, "");
    EXPECT_STREQ(modem_link_state.imei, "");
    EXPECT_TRUE(network_checked());
}

TEST_F(Suspend, BeforeTheFirstPassNoStringIsSentAndThePortStaysClosed)
{
    write_file(path, "ALL: maintenance\n");
    int result = held(0, [&] {
        ASSERT_TRUE(wait_logged("Suspend started. maintenance")) << log_text();
        sys_unlink_quietly(path.c_str());
        ASSERT_TRUE(wait_logged("Suspend ended.")) << log_text();
    });
    EXPECT_EQ(result, 2);
    EXPECT_EQ(sent("AT+CFUN=4"), 0);
    EXPECT_EQ(sent("AT+CFUN=1"), 0);
    EXPECT_EQ(modem_handle, -1);
}

TEST_F(Suspend, SignalBreaksTheSuspendAndTerminateEndsIt)
{
    write_file(path, "LTE*: upgrade\n");
    int result = held(1, [&] {
        ASSERT_TRUE(wait_logged("Suspend started. upgrade")) << log_text();
        sigusr2_received = 1;
    });
    EXPECT_EQ(result, 2);
    EXPECT_TRUE(logged("Suspend break.")) << log_text();
    // The loop clears the flag at the end of the pass: the line still there suspends again.
    sigusr2_received = 0;
    clear_log();
    result = held(1, [&] {
        ASSERT_TRUE(wait_logged("Suspend started. upgrade")) << log_text();
        terminate = 1;
    });
    terminate = 0;
    EXPECT_EQ(result, 0);
}

TEST_F(Suspend, UnreadableFileSuspendsNothingAndSaysWhyOncePerChange)
{
    auto cannot_read = [&] {
        std::string log = log_text();
        int n = 0;
        for (size_t at = log.find("Cannot read the suspend file"); at != std::string::npos;
             at = log.find("Cannot read the suspend file", at + 1))
            n++;
        return n;
    };
    struct timespec now[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    mkdir(path.c_str(), 0755);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(check_suspend(1), 1);
    EXPECT_EQ(cannot_read(), 1) << log_text();
    struct timespec earlier[2] = {{1000000000, 0}, {1000000000, 0}};
    utimensat(AT_FDCWD, path.c_str(), earlier, 0);   // the file changed
    EXPECT_EQ(check_suspend(1), 1);
    EXPECT_EQ(cannot_read(), 2) << log_text();
    rmdir(path.c_str());
    write_file(path, "LTE9: no such modem\n");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(check_suspend(1), 1);
        utimensat(AT_FDCWD, path.c_str(), now, 0);   // as if written again
    }
    std::string log = log_text();
    EXPECT_EQ(log.find("names no known modem"), log.rfind("names no known modem")) << log;
    EXPECT_NE(log.find("names no known modem"), std::string::npos) << log;
    EXPECT_EQ(log.find("Suspend started"), std::string::npos) << log;

    // A file that cannot be read has no suspending line: a suspend ends.
    ASSERT_EQ(ensure_modem_open(), 1);
    write_file(path, "LTE1: works\n");
    int result = held(1, [&] {
        ASSERT_TRUE(wait_logged("Suspend started. works")) << log_text();
        clear_log();
        sys_unlink_quietly(path.c_str());
        mkdir(path.c_str(), 0755);
        bool ended = wait_logged("Suspend ended.");
        rmdir(path.c_str());   // releases a handler that went on waiting
        EXPECT_TRUE(ended) << log_text();
    });
    EXPECT_EQ(result, 2);
    EXPECT_EQ(cannot_read(), 1) << log_text();
    EXPECT_EQ(sent("AT+CFUN=1"), 1);
}

TEST_F(Suspend, ConfigurationRefreshWaitsForFixedSettingsAndASignal)
{
    std::string config = dir + "/quorad.conf";
    strcpy(config_file, config.c_str());
    std::string device = sim.device();
    write_file(config, "devices = LTE1\n[LTE1]\ndevice = " + device + "\nno_such_setting = 1\n");
    device_settings_record &dev = device_settings[0];
    dev.read_configuration_after_suspend = 1;
    ASSERT_EQ(ensure_modem_open(), 1);
    write_file(path, "LTE1: new settings\n");
    int result = held(1, [&] {
        ASSERT_TRUE(wait_logged("Suspend started. new settings")) << log_text();
        sys_unlink_quietly(path.c_str());
        ASSERT_TRUE(wait_logged("There was 1 errors while trying to refresh the configuration."))
            << log_text();
        EXPECT_TRUE(logged("Fix errors and send me a signal USR2 to retry. My PID is " +
                           std::to_string(getpid()) + "."));
        write_file(config, "devices = LTE1\n[LTE1]\ndevice = " + device +
                               "\nsignal_quality_ber_ignore = yes\nread_timeout = 1\nincoming = yes\n"
                               "check_memory_method = 3\nread_configuration_after_suspend = yes\n");
        sigusr2_received = 1;
    });
    EXPECT_EQ(result, 2);
    EXPECT_TRUE(logged("Configuration refreshed.")) << log_text();
    EXPECT_EQ(dev.signal_quality_ber_ignore, 1);
    EXPECT_EQ(dev.incoming, 1);
    EXPECT_STREQ(dev.name, "LTE1");
    // Receiving was off at start: its buffer now fits the listing method.
    EXPECT_EQ(handler_state.check_memory_buffer_size, check_memory_buffer_size_for(3));
    EXPECT_EQ(sigusr2_received, 1);   // the rest of the pass skips the suspend checks
    release_check_memory_buffer();
}
