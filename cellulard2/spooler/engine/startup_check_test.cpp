// The start-up check against real spool directories: settings and
// directories checked, what a crash left behind removed or finished, the
// concatenation storage moved.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <vector>

#include "foundation/config_test_support.h"
#include "foundation/files.h"
#include "foundation/files_test_support.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/test_dir.h"
#include "foundation/text.h"
#include "spooler/engine/startup_check.h"
#include "spooler/send/send_progress.h"
#include "support/dir_list.h"
#include "support/fault_fs.h"

class StartupCheck : public ConfigReader {
protected:
    std::string base_config()
    {
        for (const char *d : {"outgoing", "checked", "incoming", "failed", "sent", "saved"})
            dir.mkdir(d);
        return "outgoing = " + (dir / "outgoing") + "\nchecked = " + (dir / "checked") +
               "\nincoming = " + (dir / "incoming") + "\nfailed = " + (dir / "failed") +
               "\nsent = " + (dir / "sent") + "\ninfofile = " + (dir / "info") + "\ndevices = LTE1\n";
    }
    std::string log;

    // The problems go to the log; standard error only gets the closing line.
    int check()
    {
        std::string log_path = dir / "engine.log";
        remove(log_path.c_str());
        open_log(log_path.c_str(), LOG_DAEMON, 7);
        testing::internal::CaptureStderr();
        int problems = startup_check(0);
        errors = testing::internal::GetCapturedStderr();
        close_log();
        log = read_text_file(log_path);
        return problems;
    }
};

TEST_F(StartupCheck, SoundSetupPassesAndRemovesStaleLocks)
{
    ASSERT_TRUE(read(base_config() + "[LTE1]\ndevice = /dev/null\n")) << errors;
    dir.write("outgoing/msg.LOCK", "1 x\n");
    dir.write("checked/other.LOCK", "1 x\n");
    dir.write("sent/done.LOCK", "1 x\n");
    dir.write("sent/LOCKED-but-no-suffix", "To: 1\n\nkept\n");
    // A killed writer's temporaries go too; a progress record only with its file.
    dir.write("sent/.quorad-new.Ab12Cd", "To: 1\nSent: x\n\nhalf\n");
    dir.write("incoming/.quorad-new.Xy34Zw", "From: 1\n\n");
    dir.write("checked/queued", "To: 1\n\nhello\n");
    dir.write("checked/.quorad-parts.queued", "parts 2\n");
    dir.write("checked/.quorad-parts.gone", "parts 2\n");
    // A record named by the hash of its file's name: a kill after the move leaves it.
    std::string kept = send_progress_path((dir / "checked/queued").c_str());
    std::string left = send_progress_path((dir / "checked/gone").c_str());
    dir.write(kept.substr(dir.path().size() + 1), "parts 2\n");
    dir.write(left.substr(dir.path().size() + 1), "parts 2\n");
    dir.write("outgoing/.other-program-temp", "To: 1\n\n");
    EXPECT_EQ(check(), 0) << log;
    EXPECT_FALSE(file_exists(dir / "sent/.quorad-new.Ab12Cd"));
    EXPECT_FALSE(file_exists(dir / "incoming/.quorad-new.Xy34Zw"));
    EXPECT_TRUE(file_exists(dir / "checked/.quorad-parts.queued"));
    EXPECT_FALSE(file_exists(dir / "checked/.quorad-parts.gone"));
    EXPECT_TRUE(file_exists(kept));
    EXPECT_FALSE(file_exists(left));
    EXPECT_TRUE(file_exists(dir / "outgoing/.other-program-temp"));
    EXPECT_EQ(errors, "");
    EXPECT_FALSE(file_exists(dir / "outgoing/msg.LOCK"));
    EXPECT_FALSE(file_exists(dir / "checked/other.LOCK"));
    EXPECT_FALSE(file_exists(dir / "sent/done.LOCK"));
    EXPECT_TRUE(file_exists(dir / "sent/LOCKED-but-no-suffix"));
    EXPECT_FALSE(file_exists(dir / "info"));
}

// Remarks that are no errors reach the log once it is open: the section of an
// unplugged modem is ignored, a repeated key or section is named with both lines.
TEST_F(StartupCheck, IgnoredSectionsAndRepeatedKeysAreLogged)
{
    ASSERT_TRUE(read(base_config() + "delaytime = 3\n"
                                     "delaytime = 4\n"   // line 9
                                     "[LTE1]\n"
                                     "device = /dev/null\n"
                                     "regular_run_cmd = AT\n"
                                     "regular_run_cmd = AT+CSQ\n"   // repeated on purpose
                                     "[LTE2]\n"                     // line 14
                                     "device = /dev/ttyUSB9\n"
                                     "[LTE1]\n"   // line 16
                                     "device = /dev/zero\n"))
        << errors;
    EXPECT_EQ(global_settings.delaytime, 4);
    EXPECT_STREQ(device_settings[0].device, "/dev/zero");
    EXPECT_EQ(device_settings[1].name[0], 0);
    EXPECT_EQ(check(), 0) << log;
    const std::string conf = dir / "quorad.conf";
    const char *lines[] = {
        ",4, quorad: %s line 9: delaytime repeats line 8 (global settings); the later value holds",
        ",6, quorad: %s line 14: section [LTE2] names no listed device; ignored",
        ",4, quorad: %s line 16: section [LTE1] repeats line 10; its settings are merged",
        ",4, quorad: %s line 17: device repeats line 11 in [LTE1]; the later value holds",
    };
    for (const char *l : lines) {
        char expected[1024];
        snprintf(expected, sizeof expected, l, conf.c_str());
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
    }
    EXPECT_EQ(log.find("regular_run_cmd repeats"), std::string::npos) << log;
}

TEST_F(StartupCheck, ModemSettingProblems)
{
    const struct {
        const char *settings;
        const char *message;
    } cases[] = {
        {"check_memory_method = 6\n", "Device LTE1 has invalid value for check_memory_method (6)."},
        {"check_memory_method = 31\ncmgl_value =\n",
         "Device LTE1 uses check_memory_method 31 but cmgl_value is not defined."},
        {"check_memory_method = 2\npdu_from_file = /tmp/x\n",
         "Device LTE1 uses pdu_from_file but it can be used only with check_memory_method "
         "values 0 or 1."},
        {"priviledged_numbers = 123\n",
         "Device LTE1 has priviledged_numbers defined but it can only be used with "
         "check_memory_method values 31, 41 or 5."},
        {"voicecall_cpas = yes\nvoicecall_clcc = yes\n", "voicecall_cpas and voicecall_clcc"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(read(base_config() + "[LTE1]\ndevice = /dev/null\n" + c.settings)) << errors;
        EXPECT_EQ(check(), 1) << c.settings;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        EXPECT_EQ(errors, "Cannot start. See the log file for details.\n");
    }
}

TEST_F(StartupCheck, GlobalProblems)
{
    const struct {
        const char *settings;
        const char *message;
    } cases[] = {
        {"ic_purge_hours = -1\n", "Invalid value for ic_purge_hours (-1)."},
        {"ic_purge_minutes = -2\n", "Invalid value for ic_purge_minutes (-2)."},
        {"ic_purge_interval = -3\n", "Invalid value for ic_purge_interval (-3)."},
        {"shell = /nonexistent/sh\n", "Shell /nonexistent/sh cannot be executed"},
        {"eventhandler = /nonexistent/handler --flag\n", "/nonexistent/handler cannot be executed"},
        {"report = /nonexistent/reports\n", "/nonexistent/reports cannot be used"},
    };
    for (const auto &c : cases) {
        // The global settings stand before the first section.
        std::string text = base_config();
        text.insert(0, c.settings);
        ASSERT_TRUE(read(text + "[LTE1]\ndevice = /dev/null\n")) << errors;
        EXPECT_GE(check(), 1) << c.settings;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
}

TEST_F(StartupCheck, ConcatenationStorageMovesToSaved)
{
    ASSERT_TRUE(read("saved = " + (dir / "saved") + "\n" + base_config() + "[LTE1]\ndevice = /dev/null\n"));
    dir.write("incoming/LTE1-concatenated", "05 00 03 01 02 01 PDU\n");
    EXPECT_EQ(check(), 0) << errors;
    EXPECT_FALSE(file_exists(dir / "incoming/LTE1-concatenated"));
    EXPECT_EQ(read_text_file(dir / "saved/LTE1-concatenated"), "05 00 03 01 02 01 PDU\n");

    // Both hold data: the start stops and nothing is lost.
    dir.write("incoming/LTE1-concatenated", "new\n");
    EXPECT_EQ(check(), 1);
    EXPECT_NE(log.find("destination exists and has also some data"), std::string::npos) << log;
    EXPECT_EQ(read_text_file(dir / "incoming/LTE1-concatenated"), "new\n");
    EXPECT_EQ(read_text_file(dir / "saved/LTE1-concatenated"), "05 00 03 01 02 01 PDU\n");
}

namespace {

class FileFaults : public ::testing::Test {
protected:
    void SetUp() override { set_defaults(); }
    void TearDown() override { fault_clear(); }
    test_dir dir;
};

// A move from a file system of its own (a tmpfs) to the disk, killed at each
// step: after the next start the message is in exactly one place, whole, and
// nothing of the move is left.
TEST_F(FileFaults, AMoveAcrossFileSystemsKilledAtAnyStepEndsInOnePlaceAfterTheStart)
{
    std::string outgoing = dir.mkdir("outgoing"), checked = dir.mkdir("checked");
    if (mount("tmpfs", outgoing.c_str(), "tmpfs", 0, "size=1m,mode=0777") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << strerror(errno);
    struct unmount {
        std::string at;
        ~unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount_at_end{outgoing};
    struct stat a, b;
    ASSERT_EQ(stat(outgoing.c_str(), &a), 0);
    ASSERT_EQ(stat(checked.c_str(), &b), 0);
    ASSERT_NE(a.st_dev, b.st_dev);
    copy_text(global_settings.outgoing, PATH_TEXT, outgoing.c_str());
    copy_text(global_settings.checked, PATH_TEXT, checked.c_str());
    global_settings.incoming[0] = 0;
    global_settings.infofile[0] = 0;
    copy_text(device_settings[0].name, sizeof device_settings[0].name, "LTE1");
    copy_text(device_settings[0].device, sizeof device_settings[0].device, "/dev/null");

    const std::string text = "To: 358401234567\n\n" + std::string(100000, 'm') + "\n";
    const struct {
        const char *what;
        fault_call call;
        std::string under;
    } steps[] = {
        {"while the copy is written", FAULT_WRITE, checked + "/."},
        {"before the source is removed", FAULT_UNLINK, outgoing + "/"},
        {"before the copy gets its name", FAULT_RENAME, checked + "/."},
        {"not at all", FAULT_UNLINK, "/nowhere"},
    };
    // Finished by the next start, or by the main process when it reaps a killed handler.
    for (int reaped = 0; reaped <= 1; reaped++)
        for (const auto &step : steps) {
            SCOPED_TRACE(std::string(step.what) + (reaped ? ", handler reaped" : ", next start"));
            for (const std::string &d : {outgoing, checked})
                for (const std::string &name : all_names(d))
                    sys_unlink_quietly((d + "/" + name).c_str());
            dir.write("outgoing/m1", text);
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                fault_arm(step.under, step.call, FAULT_KILL);
                char new_path[4096];
                _exit(move_file_locked((outgoing + "/m1").c_str(), checked.c_str(), how(1, 0, ""), new_path,
                                       sizeof new_path));
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            std::string log_path = dir / "engine.log";
            open_log(log_path.c_str(), LOG_DAEMON, 7);
            if (reaped)
                remove_locks_of_process(child);
            else
                EXPECT_EQ(startup_check(0), 0);
            close_log();
            std::vector<std::string> left = all_names(outgoing), moved = all_names(checked);
            left.insert(left.end(), moved.begin(), moved.end());
            EXPECT_EQ(left, std::vector<std::string>{"m1"}) << read_text_file(log_path);
            std::string where = file_exists(checked + "/m1") ? checked + "/m1" : outgoing + "/m1";
            EXPECT_EQ(read_text_file(where), text);
            sys_unlink_quietly(where.c_str());
            sys_unlink_quietly(log_path.c_str());
        }
    // The longest name a lock allows has room for the hidden copy's name.
    const std::string longest(250, 'l');
    dir.write("outgoing/" + longest, text);
    char new_path[4096];
    EXPECT_EQ(move_file_locked((outgoing + "/" + longest).c_str(), checked.c_str(), how(1, 0, ""), new_path,
                               sizeof new_path),
              0);
    EXPECT_EQ(read_text_file(checked + "/" + longest), text);
    // Only the engine's own hidden copies with their record are touched.
    dir.write("checked/.qmv.theirs", text);
    dir.write("checked/theirs.LOCK", "1 LTE1\n1 0 0 " + outgoing + "/theirs\n");
    ASSERT_EQ(chown((checked + "/.qmv.theirs").c_str(), 65534, 65534), 0);
    dir.write("checked/.qmv.unrecorded", text);
    EXPECT_EQ(startup_check(0), 0);
    EXPECT_TRUE(file_exists(checked + "/.qmv.theirs"));
    EXPECT_FALSE(file_exists(checked + "/theirs"));
    EXPECT_TRUE(file_exists(checked + "/.qmv.unrecorded"));
}

}   // namespace
