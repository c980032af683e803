#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <syslog.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/config_test_support.h"
#include "foundation/test_dir.h"
#include "foundation/text.h"


TEST_F(ConfigReader, DefaultsWithoutSettings)
{
    ASSERT_TRUE(read("devices = LTE1\n[LTE1]\ndevice = /dev/null\n")) << errors;
    const global_settings_record &g = global_settings;
    EXPECT_STREQ(g.outgoing, "/var/spool/sms/outgoing");
    EXPECT_STREQ(g.checked, "/var/spool/sms/checked");
    EXPECT_STREQ(g.shell, "/bin/sh");
    EXPECT_STREQ(g.datetime, "%y-%m-%d %H:%M:%S");
    EXPECT_STREQ(g.logtime_format, "%Y-%m-%d %H:%M:%S");
    EXPECT_EQ(g.loglevel, -1);
    EXPECT_EQ(g.delaytime, 10);
    EXPECT_EQ(g.delaytime_mainprocess, -1);
    EXPECT_EQ(g.blocktime, 3600);
    EXPECT_EQ(g.keep_filename, 1);
    EXPECT_EQ(g.validity, 255);
    EXPECT_EQ(g.internal_combine_binary, -1);
    EXPECT_EQ(g.status_port, 5520);
    EXPECT_STREQ(g.status_socket, "/var/run/cellular.sock");

    const device_settings_record &d = device_settings[0];
    EXPECT_STREQ(d.name, "LTE1");
    EXPECT_EQ(d.outgoing, 1);
    EXPECT_EQ(d.incoming, 0);
    EXPECT_STREQ(d.mode, "new");
    EXPECT_EQ(d.check_memory_method, 1);
    EXPECT_STREQ(d.cmgl_value, "4");
    EXPECT_EQ(d.delaytime, -1);
    EXPECT_EQ(d.language, -2);
    EXPECT_EQ(d.baudrate, 115200);
    EXPECT_EQ(d.rtscts, 1);
    EXPECT_EQ(d.device_open_errorsleeptime, 30);
    EXPECT_EQ(d.pin[0], 0);
    EXPECT_EQ(device_settings[1].name[0], 0);
}

TEST_F(ConfigReader, ValuesOfEveryKind)
{
    ASSERT_TRUE(read("# comment\n"
                     "spool = /s/out\n"
                     "datetime_format = %H:%M\n"
                     "loglevel = notice\n"
                     "logtime_ms = yes\n"
                     "alphabet = utf8\n"
                     "validity = 2 days\n"
                     "international_prefixes = 358, 46 ,\n"
                     "devices = LTE1, LTE2\n"
                     "[LTE1]\n"
                     "device = /dev/ttyUSB0\n"
                     "incoming = high\n"
                     "report = disabled\n"
                     "phonecalls = clip\n"
                     "queues = A, B\n"
                     "start = AT+CFUN=1\n"
                     "message_count_clear = 5\n"
                     "regular_run_cmd = AT+CSQ\n"
                     "regular_run_cmd = AT+COPS?\n"
                     "priviledged_numbers = 123, 456\n"
                     "pin = 1234\n"
                     "language = Turkish\n"
                     "language_ext = 13\n"
                     "[LTE2]\n"
                     "device = /dev/ttyUSB1\n"
                     "incoming = yes\n"
                     "phonecalls = yes\n"))
        << errors;
    const global_settings_record &g = global_settings;
    EXPECT_STREQ(g.outgoing, "/s/out");
    EXPECT_STREQ(g.datetime, "%H:%M");
    EXPECT_EQ(g.loglevel, 5);
    EXPECT_STREQ(g.logtime_format, "%Y-%m-%d %H:%M:%S.timems");
    EXPECT_EQ(g.alphabet, 3);
    EXPECT_EQ(g.validity, 168);
    EXPECT_TRUE(prefix_list_match(g.international_prefixes, "46701"));
    EXPECT_TRUE(prefix_list_match(g.international_prefixes, "358"));
    EXPECT_FALSE(prefix_list_match(g.international_prefixes, "4"));

    const device_settings_record &a = device_settings[0], &b = device_settings[1];
    EXPECT_EQ(a.incoming, 2);
    EXPECT_EQ(a.report, -2);
    EXPECT_EQ(a.phonecalls, 2);
    EXPECT_STREQ(a.queues[0], "A");
    EXPECT_STREQ(a.queues[1], "B");
    EXPECT_EQ(a.queues[2][0], 0);
    EXPECT_STREQ(a.start, "AT+CFUN=1\r");
    EXPECT_EQ(a.message_count_clear, 300);
    EXPECT_STREQ(a.regular_run_cmd, "AT+CSQ");
    EXPECT_STREQ(a.regular_run_cmd + strlen("AT+CSQ") + 1, "AT+COPS?");
    EXPECT_TRUE(prefix_list_match(a.priviledged_numbers, "4567"));
    EXPECT_STREQ(a.pin, "1234");
    EXPECT_EQ(a.language, 1);
    EXPECT_EQ(a.language_ext, 13);
    EXPECT_EQ(b.language, -2);
    EXPECT_EQ(b.incoming, 1);
    EXPECT_EQ(b.phonecalls, 1);
}

// An empty entry ends a modem's queue list; in the devices and providers lists
// it is passed over.
TEST_F(ConfigReader, EmptyListEntriesEndOrArePassedOver)
{
    ASSERT_TRUE(read("devices = LTE1, , LTE2\n"
                     "[LTE1]\ndevice = /dev/null\nqueues = A, , B\n"
                     "[LTE2]\ndevice = /dev/null\n"
                     "[queues]\nA = /q/a\n"
                     "[providers]\nA = 358, , 46\n"))
        << errors;
    EXPECT_STREQ(device_settings[1].name, "LTE2");
    EXPECT_STREQ(device_settings[0].queues[0], "A");
    EXPECT_EQ(device_settings[0].queues[1][0], 0);
    EXPECT_STREQ(queues[0].name, "A");
    EXPECT_STREQ(queues[0].provider[0], "358");
    EXPECT_STREQ(queues[0].provider[1], "46");
}

// [default], then [LTE*], then [LTE1]: a later value replaces an earlier one.
TEST_F(ConfigReader, SectionOrderPerModem)
{
    ASSERT_TRUE(read("devices = LTE1, LTE2, GSM1\n"
                     "delaytime = 7\n"
                     "[default]\n"
                     "read_timeout = 9\n"
                     "send_retries = 4\n"
                     "delaytime = 3\n"
                     "eventhandler = /bin/handler\n"
                     "internal_combine = no\n"
                     "[LTE*]\n"
                     "read_timeout = 8\n"
                     "delaytime = \n"
                     "[LTE1]\n"
                     "read_timeout = 7\n"
                     "eventhandler =\n"
                     "internal_combine = -1\n"
                     "device = /dev/a\n"
                     "[LTE2]\n"
                     "device = /dev/b\n"
                     "[GSM1]\n"
                     "device = /dev/c\n"))
        << errors;
    // -1 and an empty text leave the decision to the global setting.
    const struct {
        int slot;
        int read_timeout, send_retries, delaytime, internal_combine;
        const char *eventhandler;
    } expected[] = {
        {0, 7, 4, -1, -1, ""},   // own section; the pattern section emptied delaytime
        {1, 8, 4, -1, 0, "/bin/handler"},
        {2, 9, 4, 3, 0, "/bin/handler"},   // no GSM* section
    };
    for (const auto &e : expected) {
        const device_settings_record &d = device_settings[e.slot];
        EXPECT_EQ(d.read_timeout, e.read_timeout) << d.name;
        EXPECT_EQ(d.send_retries, e.send_retries) << d.name;
        EXPECT_EQ(d.delaytime, e.delaytime) << d.name;
        EXPECT_EQ(d.internal_combine, e.internal_combine) << d.name;
        EXPECT_STREQ(d.eventhandler, e.eventhandler) << d.name;
    }
    EXPECT_EQ(global_settings.delaytime, 7);
}

TEST_F(ConfigReader, ByteOrderMarkAndRepeatedDevicesLine)
{
    ASSERT_TRUE(read("\xEF\xBB\xBF"
                     "devices = A1, A2, A3\ndevices = B1\n[B1]\ndevice = /dev/null\n"))
        << errors;
    EXPECT_STREQ(device_settings[0].name, "B1");
    EXPECT_EQ(device_settings[1].name[0], 0);
    EXPECT_EQ(device_settings[2].name[0], 0);
}

TEST_F(ConfigReader, ErrorsNameFileLineAndSetting)
{
    const std::string long_line = "outgoing = /" + std::string(4200, 'x') + "\n";
    const struct {
        const char *what;
        std::string text;
        const char *message;
    } cases[] = {
        {"unknown global", "devices = LTE1\nfoo = 1\n", "line 2: Unknown global setting: foo"},
        {"unknown modem setting", "devices = LTE1\n[LTE1]\nbar = 1\n",
         "line 3: Unknown setting for modem LTE1: bar"},
        {"line without =", "devices = LTE1\njust words\n", "line 2: Syntax error: just words"},
        {"line starting with =", "devices = LTE1\n= 5\n", "line 2: Syntax error: = 5"},
        {"mistyped PIN line", "devices = LTE1\n[LTE1]\npin 4321\n",
         "line 3: Syntax error: pin (value hidden)"},
        {"bad number", "devices = LTE1\ndelaytime = ten\n", "line 2: Invalid value for delaytime: \"ten\""},
        {"negative delaytime", "devices = LTE1\ndelaytime = -1\n",
         "line 2: Invalid value for delaytime: \"-1\" (a time of 0 or more expected)"},
        {"modem delaytime below -1", "devices = LTE1\n[LTE1]\ndelaytime = -5\n",
         "line 3: Invalid value for delaytime: \"-5\""},
        {"negative errorsleeptime", "devices = LTE1\nerrorsleeptime = -10\n",
         "line 2: Invalid value for errorsleeptime"},
        {"negative read_timeout", "devices = LTE1\n[default]\nread_timeout = -1\n",
         "line 3: Invalid value for read_timeout"},
        {"NUL byte inside a line", std::string("devices = LTE1\nshell = /bin/sh\0 -x\n", 35),
         "line 2: NUL byte in the line"},
        {"bad yes/no", "devices = LTE1\nnotifier = perhaps\n",
         "line 2: Invalid value for notifier: \"perhaps\""},
        {"bad level", "devices = LTE1\nloglevel = loud\n", "Invalid value for loglevel"},
        {"bad range", "devices = LTE1\nautosplit = 4\n", "Invalid value for autosplit"},
        {"unknown language", "devices = LTE1\n[LTE1]\nlanguage = Klingon\n",
         "line 3: Invalid value for language: \"Klingon\""},
        {"bad baud rate", "devices = LTE1\n[LTE1]\nbaudrate = 12345\n", "line 3: Invalid value for baudrate"},
        {"unclosed section", "devices = LTE1\n[default\n", "line 2: Syntax error: [default"},
        {"text after section", "devices = LTE1\n[LTE1] x\n", "line 2: Syntax error: [LTE1] x"},
        {"five devices", "devices = A1, A2, A3, A4, A5\n", "Too many devices (at most 4): A5"},
        {"reserved name", "devices = default\n", "Invalid device name: default"},
        {"five queues", "devices = LTE1\n[queues]\nA=/a\nB=/b\nC=/c\nD=/d\nE=/e\n",
         "line 7: Too many queues (at most 4): E"},
        {"provider of no queue", "devices = LTE1\n[providers]\nX = 1\n",
         "line 3: Provider for an unknown queue: X"},
        {"line too long", long_line, "line 1: Line too long"},
        {"value too long", "devices = LTE1\nuser = " + std::string(70, 'u') + "\n",
         "line 2: Value of user is too long"},
        {"25 privileged numbers",
         "devices = LTE1\n[LTE1]\npriviledged_numbers = 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,"
         "17,18,19,20,21,22,23,24,25\n",
         "Too many priviledged numbers in device LTE1."},
        {"global privileged numbers overflow",
         "devices = LTE1\npriviledged_numbers = " + std::string(300, '1') + "," + std::string(300, '2') +
             "\n",
         "Not enough space for global priviledged incoming numbers."},
        {"25 national prefixes",
         "devices = LTE1\nnational_prefixes = 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,"
         "21,22,23,24,25\n",
         "line 2: Too many entries in national_prefixes (at most 24)"},
        {"five modem queues", "devices = LTE1\n[LTE1]\nqueues = a,b,c,d,e\n", "Too many queues"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(read(c.text), 0) << c.what;
        EXPECT_NE(errors.find(c.message), std::string::npos) << c.what << ": got " << errors.substr(0, 400);
        EXPECT_NE(errors.find(dir / "quorad.conf"), std::string::npos) << c.what;
        EXPECT_EQ(errors.find("4321"), std::string::npos) << c.what;
    }
}

TEST_F(ConfigReader, EveryErrorIsReportedOnce)
{
    // A bad line of [default] is read for both modems; it is one error.
    EXPECT_EQ(read("devices = LTE1, LTE2\nfoo = 1\nbar = 2\n[default]\nbaz = 3\n"), 0);
    EXPECT_NE(errors.find("foo"), std::string::npos);
    EXPECT_NE(errors.find("bar"), std::string::npos);
    EXPECT_EQ(errors.find("baz"), errors.rfind("baz"));
    EXPECT_NE(errors.find("There was 3 errors"), std::string::npos) << errors;
}

TEST_F(ConfigReader, ADirectoryOrAnEmptyFileIsNamed)
{
    const struct {
        std::string path;
        const char *message;
    } cases[] = {
        {dir.mkdir("conf.d"), "conf.d: The config file is a directory"},
        {dir.write("empty.conf", ""), "empty.conf: The config file is empty"},
    };
    for (const auto &c : cases) {
        copy_text(config_file, sizeof config_file, c.path.c_str());
        set_defaults();
        testing::internal::CaptureStderr();
        EXPECT_EQ(read_config(), 0) << c.path;
        errors = testing::internal::GetCapturedStderr();
        EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    }
}

TEST_F(ConfigReader, MissingFile)
{
    copy_text(config_file, sizeof config_file, (dir / "absent.conf").c_str());
    set_defaults();
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_config(), 0);
    errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("absent.conf: Cannot open config file"), std::string::npos) << errors;
}

TEST(SettingLines, NextSettingLine)
{
    test_dir dir;
    std::string path = dir.write("c", "\n  # note\nname = value with = sign  \n"
                                      "noequals\n=x\n  spaced\t=\t v \t\n[section]\nafter = 1\n");
    FILE *f = sys_open_stream(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    char name[8], value[64];
    ASSERT_EQ(next_setting_line(f, name, sizeof name, value, sizeof value), 1);
    EXPECT_STREQ(name, "name");
    EXPECT_STREQ(value, "value with = sign");
    ASSERT_EQ(next_setting_line(f, name, sizeof name, value, sizeof value), -1);
    EXPECT_STREQ(value, "noequals");
    ASSERT_EQ(next_setting_line(f, name, sizeof name, value, sizeof value), -1);
    ASSERT_EQ(next_setting_line(f, name, sizeof name, value, sizeof value), 1);
    EXPECT_STREQ(name, "spaced");
    EXPECT_STREQ(value, "v");
    EXPECT_EQ(next_setting_line(f, name, sizeof name, value, sizeof value), 0);   // [section]
    fclose(f);
}

TEST(SettingValues, PrefixListsAndLevels)
{
    char list[PREFIX_LIST_SIZE];
    EXPECT_EQ(parse_prefix_list(" 358 , 46,, 47", list, sizeof list, 24), 1);
    EXPECT_TRUE(prefix_list_match(list, "46123"));
    EXPECT_FALSE(prefix_list_match(list, "47123"));   // an empty entry ended the list
    EXPECT_EQ(parse_prefix_list("", list, sizeof list, 24), 1);
    EXPECT_FALSE(prefix_list_match(list, "46"));

    const struct {
        const char *text;
        int level;
    } levels[] = {{"7", 7},   {"debug", 7}, {"INFO", 6},    {"warning", 4}, {"critical", 2},
                  {"-1", -1}, {"8", -2},    {"chatty", -2}, {"", -2}};
    for (const auto &l : levels)
        EXPECT_EQ(parse_log_level(l.text), l.level) << l.text;
}

TEST_F(ConfigReader, RereadDeviceConfigKeepsNameAndResets)
{
    ASSERT_TRUE(read("devices = LTE1\n[LTE1]\ndevice = /dev/null\nsend_retries = 5\n"));
    device_settings[0].send_retries = 9;
    device_settings[0].check_network = 0;   // not in the file: back to its default
    dir.write("quorad.conf", "devices = LTE1\n[LTE1]\ndevice = /dev/null\nsend_retries = 6\n");
    process_id = 0;
    EXPECT_EQ(reread_device_config(), 0);
    EXPECT_STREQ(device_settings[0].name, "LTE1");
    EXPECT_EQ(device_settings[0].send_retries, 6);
    EXPECT_EQ(device_settings[0].check_network, 1);

    dir.write("quorad.conf", "devices = LTE1\n[LTE1]\ndevice = /nonexistent/tty\nbogus = 1\n");
    EXPECT_EQ(reread_device_config(), 1);   // the unknown setting; the port is not tried then
    dir.write("quorad.conf", "devices = LTE1\n[LTE1]\ndevice = /nonexistent/tty\n");
    EXPECT_EQ(reread_device_config(), 1);   // the port does not open
    process_id = -1;
}
