// The progress record of a message under way, end to end: a record that is not
// the engine's own or not of this file sends nothing short, any name the spool
// takes keeps its record across a kill, and a full disk holds the parts back
// instead of sending them unrecorded.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "support/dir_list.h"
#include "support/engine.h"
#include "support/modemsim.h"
#include "support/submit_pdu.h"
#include "support/temp_dir.h"
#include "support/text_file.h"

namespace {

// The record's name that the engine gives a message file: a hash of the name
// (FNV-1a), so that any name fits; set here to keep it stable across versions.
std::string record_of(const std::string &dir, const std::string &name)
{
    unsigned long long hash = 14695981039346656037ull;
    for (unsigned char c : name)
        hash = (hash ^ c) * 1099511628211ull;
    char text[20];
    snprintf(text, sizeof text, "%016llx", hash);
    return dir + "/.quorad-progress." + text;
}

engine_options send_options(const modem_simulator &sim, const std::string &dir)
{
    engine_options eo;
    eo.dir = dir;
    eo.devices[0].device = sim.device();
    eo.devices[0].modem_disabled = false;
    eo.devices[0].settings = {"incoming = no", "delaytime = 1", "startsleeptime = 0", "read_timeout = 2",
                              "trust_spool = yes"};
    eo.global_settings = {"errorsleeptime = 1", "trust_outgoing = yes"};
    eo.notifier = true;
    return eo;
}

// A spool directory of its own on a small memory file system, unmounted at the end.
struct small_disk {
    std::string path;
    bool mounted = false;
    explicit small_disk(const std::string &p) : path(p)
    {
        mkdir(path.c_str(), 0777);
        mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k,mode=0777") == 0;
    }
    ~small_disk()
    {
        if (mounted)
            umount2(path.c_str(), MNT_DETACH);
    }
    // Fills the disk but for `pages` pages of 4 KiB.
    bool fill(int pages) const
    {
        std::string filler = path + "/.filler";
        FILE *f = fopen(filler.c_str(), "w");
        if (!f)
            return false;
        std::string block(4096, 'x');
        while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
        }
        fclose(f);
        struct stat sb;
        return stat(filler.c_str(), &sb) == 0 &&
               truncate(filler.c_str(), sb.st_size / 4096 * 4096 - 4096 * pages) == 0;
    }
    void empty() const { unlink((path + "/.filler").c_str()); }
};

// Each test's spool in a fresh directory, removed at the end.
class SendProgressE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("cd2-e2e-progress");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { EXPECT_TRUE(remove_tree(dir)); }

    std::string dir;
};

}   // namespace

// Records planted beside a queued file: one written by another user that says
// the part went, one of the engine's own user that belongs to another file (a
// record renamed by a local user), in this form and the earlier one.
TEST_F(SendProgressE2e, ARecordNotOwnOrNotOfThisFileSendsNothingShort)
{
    ASSERT_EQ(mkdir((dir + "/checked").c_str(), 0777), 0);
    std::string file = dir + "/checked/victim";
    ASSERT_TRUE(write_text_file(file, "To: 358401234567\n\nHello\n"));
    struct stat sb;
    ASSERT_EQ(stat(file.c_str(), &sb), 0);
    char of[128];
    snprintf(of, sizeof of, "of %llu %llu %lld.%09ld\n", (unsigned long long)sb.st_dev,
             (unsigned long long)sb.st_ino, (long long)sb.st_mtim.tv_sec, (long)sb.st_mtim.tv_nsec);
    std::string record = record_of(dir + "/checked", "victim");
    ASSERT_TRUE(write_text_file(record, std::string(of) + "reference 5\nparts 1\naccepted 0 9\n"));
    ASSERT_EQ(chown(record.c_str(), 65534, 65534), 0);
    std::string earlier = dir + "/checked/.quorad-parts.victim";
    ASSERT_TRUE(write_text_file(earlier, "file 1 2 3\nreference 5\nparts 1\naccepted 0 9\n"));

    modem_simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    {
        engine_run engine;
        ASSERT_TRUE(engine.start(send_options(sim, dir))) << engine.error();
        ASSERT_TRUE(poll_until([&] { return path_exists(dir + "/sent/victim"); }, 30000)) << engine.log();
        EXPECT_EQ(sim.sent_pdus().size(), 1u) << engine.log();
        EXPECT_GE(engine.count_log("Not believing the progress record"), 1) << engine.log();
        // Gone, and the engine's own record of the send goes just after the move.
        EXPECT_TRUE(poll_until([&] { return !path_exists(record) && !path_exists(earlier); }, 5000));
        engine.signal(SIGTERM);
        engine.wait_exit(20000);
    }
}

// A name of 250 characters (the longest the spool takes) keeps its record: a
// kill after parts 1 and 2 sends only part 3 after the restart.
TEST_F(SendProgressE2e, TheLongestNameResumesAfterAKillWithoutASecondCopy)
{
    modem_simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    ASSERT_TRUE(sim.fault("slow:20000 match=^AT\\+CMGS nth=3"));
    std::string name(250, 'l');
    {
        auto first = std::make_unique<engine_run>();
        ASSERT_TRUE(first->start(send_options(sim, dir))) << first->error();
        ASSERT_TRUE(first->put_outgoing(name, "To: 358401234567\n\n" + long_text(400) + "\n"));
        int at = -1;
        for (int i = 0; i < 3; i++) {
            at = sim.wait_for_command("^AT\\+CMGS=", 30000, (size_t)(at + 1));
            ASSERT_GE(at, 0) << first->log();
        }
        EXPECT_EQ(first->count_log("Cannot record the progress"), 0) << first->log();
        ASSERT_EQ(kill(-first->pid(), SIGKILL), 0);
        ASSERT_TRUE(first->wait_group_gone(10000));
    }
    sim.stop();
    modemsim_options same;
    same.dir = sim.dir();
    ASSERT_TRUE(sim.start(same)) << sim.error();
    {
        engine_run again;
        ASSERT_TRUE(again.start(send_options(sim, dir))) << again.error();
        ASSERT_TRUE(poll_until([&] { return path_exists(dir + "/sent/" + name); }, 60000)) << again.log();
        std::vector<std::string> pdus = sim.sent_pdus();
        ASSERT_EQ(pdus.size(), 3u) << again.log();
        submit one = decode_submit(pdus[0]), three = decode_submit(pdus[2]);
        ASSERT_EQ(three.udh.size(), 5u);
        EXPECT_EQ(three.udh[4], 3);
        EXPECT_EQ(three.udh[2], one.udh[2]);
        again.signal(SIGTERM);
        again.wait_exit(20000);
    }
}

static void full_disk_steps(const std::string &dir, const small_disk &checked, const small_disk &sent)
{
    std::string content = "To: 358401234567\n\n" + long_text(400) + "\n";
    ASSERT_TRUE(write_text_file(dir + "/checked/full", content));
    // Room for the handler's lock, none for the record.
    ASSERT_TRUE(checked.fill(1));
    modem_simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    engine_options eo = send_options(sim, dir);
    eo.global_settings.push_back("alarmhandler = /bin/true");
    eo.global_settings.push_back("alarmlevel = 5");
    {
        engine_run engine;
        ASSERT_TRUE(engine.start(eo)) << engine.error();
        ASSERT_GE(engine.wait_for_log("Cannot record the progress of .*/checked/full", 30000), 0) << engine.log();
        // Tried again on later passes, said once.
        size_t tries = sim.commands().size();
        ASSERT_GE(sim.wait_for_command("^AT\\+CMGS=", 20000, tries), 0) << engine.log();
        EXPECT_EQ(sim.sent_pdus().size(), 0u) << engine.log();
        EXPECT_EQ(engine.count_log(",3, LTE1: Cannot record the progress"), 1) << engine.log();
        EXPECT_EQ(engine.count_log("Running alarmhandler.*Cannot record the progress"), 1) << engine.log();
        EXPECT_EQ(read_text_file(dir + "/checked/full"), content);
        EXPECT_TRUE(message_names(dir + "/failed").empty());

        // Room again in the queue; none in the sent directory.
        ASSERT_TRUE(sent.fill(0));
        checked.empty();
        EXPECT_GE(engine.wait_exit(60000), 0) << engine.log();
        EXPECT_GE(engine.count_log("Fatal error: Cannot move .*/checked/full"), 1) << engine.log();
        EXPECT_EQ(sim.sent_pdus().size(), 3u) << engine.log();
    }
    sent.empty();
    {
        engine_run again;
        ASSERT_TRUE(again.start(eo)) << again.error();
        ASSERT_TRUE(poll_until([&] { return path_exists(dir + "/sent/full"); }, 30000)) << again.log();
        EXPECT_EQ(sim.sent_pdus().size(), 3u) << again.log();
        std::string file = read_text_file(dir + "/sent/full");
        EXPECT_EQ(file.find("To: 358401234567\n"), 0u) << file;
        EXPECT_NE(file.find("\n\n" + long_text(400) + "\n"), std::string::npos) << file;
        again.signal(SIGTERM);
        again.wait_exit(20000);
    }
}

// The queue's disk is full: no part goes while its record cannot be written, the
// file waits unchanged (said once), and goes whole when there is room again.
// Then the sent directory's disk is full after the parts went: the move stops
// the engine, and the restart sends none of them again.
TEST_F(SendProgressE2e, AFullDiskHoldsThePartsBackAndNeverSendsThemTwice)
{
    small_disk checked(dir + "/checked"), sent(dir + "/sent");
    if (!checked.mounted || !sent.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs (not root?)";
    full_disk_steps(dir, checked, sent);
}

// A kill after the result block was written into the queued file (which makes
// it a new file) and before the move: the record followed the file, so the
// restart sends nothing again and finishes the file with one result block.
TEST_F(SendProgressE2e, AKillBetweenTheResultBlockAndTheMoveSendsNothingAgain)
{
    modem_simulator sim;
    ASSERT_TRUE(sim.start()) << sim.error();
    engine_options eo = send_options(sim, dir);
    {
        engine_options killed = eo;
        // The rewritten file taking the queued file's name is the moment (the file is
        // queued straight, so no other rename ends in its name).
        killed.environment = {{"LD_PRELOAD", CD2_SLOW_FS}, {"SLOW_FS_MS", "0"},
                              {"SLOW_FS_KILL_AFTER_RENAME", "/checked/big"}};
        ASSERT_EQ(mkdir((dir + "/checked").c_str(), 0755), 0);
        ASSERT_TRUE(write_text_file(dir + "/checked/big", "To: 358401234567\n\n" + long_text(400) + "\n"));
        engine_run first;
        ASSERT_TRUE(first.start(killed)) << first.error();
        EXPECT_GE(first.wait_exit(60000), 0) << first.log();
        ASSERT_TRUE(first.wait_group_gone(10000));
        ASSERT_EQ(sim.sent_pdus().size(), 3u) << first.log();
        ASSERT_NE(read_text_file(dir + "/checked/big").find("\nSent: "), std::string::npos);
    }
    {
        engine_run again;
        ASSERT_TRUE(again.start(eo)) << again.error();
        ASSERT_TRUE(poll_until([&] { return path_exists(dir + "/sent/big"); }, 30000)) << again.log();
        EXPECT_EQ(sim.sent_pdus().size(), 3u) << again.log();
        std::string file = read_text_file(dir + "/sent/big");
        size_t sent = file.find("\nSent: ");
        EXPECT_NE(sent, std::string::npos) << file;
        EXPECT_EQ(file.find("\nSent: ", sent + 1), std::string::npos) << file;
        again.signal(SIGTERM);
        again.wait_exit(20000);
    }
}
