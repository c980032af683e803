// The spool steps above the file layer under a failing write: the result
// block, the concatenation storage, the received file and the send journal
// each take their error path, never report success, and leave the files they
// had as they were.
#include <cerrno>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "spooler/msgfiles/result_headers.h"
#include "spooler/receive/concat_storage.h"
#include "spooler/receive/receive_spool_test_support.h"
#include "spooler/receive/received_file.h"
#include "spooler/send/send_progress.h"
#include "support/deliver_pdu.h"
#include "support/dir_list.h"
#include "support/fault_fs.h"

namespace {

class SpoolFaults : public ReceiveSpoolTest {
protected:
    void TearDown() override
    {
        fault_clear();
        ReceiveSpoolTest::TearDown();
    }
    // Runs step once per fault: step(arm, met) sets up, calls arm() right before
    // the call under test, and met() right after it (false: that call was not
    // made, nothing to judge). At least min_met of the faults must be met. The
    // log stays writable: it is beside the spool directory.
    template <typename Step> void under_faults(const std::string &spool, int min_met, Step step)
    {
        int met = 0;
        for (const fault_case &f : standard_faults) {
            SCOPED_TRACE(f.what);
            step([&] { fault_arm(spool, f.call, f.error, f.short_first); },
                 [&] {
                     int hits = fault_hits();
                     fault_clear();
                     met += hits > 0;
                     return hits > 0;
                 });
            fault_clear();
        }
        EXPECT_GE(met, min_met) << "the step made too few of the calls";
    }
};

TEST_F(SpoolFaults, TheResultBlockIsNotWrittenAndTheFileStaysAsItWas)
{
    std::string spool = dir + "/checked", path = spool + "/msg";
    mkdir(spool.c_str(), 0755);
    const std::string old = "To: 358401234567\nFailed: earlier\n\nHello\n";
    char list[REMOVAL_LIST_SIZE];
    ASSERT_EQ(result_header_removal_list(list, sizeof list), 1);
    under_faults(spool, 4, [&](auto arm, auto met) {
        write_file(path, old);
        arm();
        int result = rewrite_header(path.c_str(), list, nullptr, "%s", "Sent: now\n");
        if (!met())
            return;
        EXPECT_EQ(result, 1);
        EXPECT_EQ(read_file(path), old);
        EXPECT_EQ(all_names(spool), std::vector<std::string>{"msg"});
    });
}

TEST_F(SpoolFaults, APartThatCannotBeStoredIsNotTakenAsStored)
{
    deliver_spec spec;
    spec.udh = concat_udh(0x44, 2, 1);
    spec.text = "First half ";
    std::string one = deliver_pdu(spec);
    // A part of another set arrives while one waits: the storage must change, and cannot.
    under_faults(incoming, 3, [&](auto arm, auto met) {
        sys_unlink_quietly(storage.c_str());
        char name[RECEIVED_NAME_SIZE];
        int part = -1;
        write_incoming_file("", one.c_str(), name, &part, 0);
        ASSERT_EQ(part, 1);
        std::string stored = read_file(storage);
        spec.udh = concat_udh(0x45, 2, 1);
        spec.text = "Another set";
        std::string other = deliver_pdu(spec);
        arm();
        part = -1;
        write_incoming_file("", other.c_str(), name, &part, 0);
        if (!met())
            return;
        EXPECT_NE(part, 1) << "reported as stored";
        EXPECT_EQ(name[0], 0);
        EXPECT_EQ(read_file(storage), stored);
        EXPECT_EQ(all_names(incoming), std::vector<std::string>{"LTE1-concatenated"});
    });
}

TEST_F(SpoolFaults, AReceivedFileThatCannotBeWrittenIsNotNamed)
{
    deliver_spec spec;
    spec.text = "Hello there";
    std::string pdu = deliver_pdu(spec);
    under_faults(incoming, 4, [&](auto arm, auto met) {
        std::string clear = "rm -f '" + incoming + "'/*";
        ASSERT_EQ(system(clear.c_str()), 0);
        char name[RECEIVED_NAME_SIZE] = "x";
        int part = -1;
        arm();
        write_incoming_file("", pdu.c_str(), name, &part, 0);
        if (!met())
            return;
        EXPECT_EQ(name[0], 0) << name;
        EXPECT_NE(part, 1);
        EXPECT_EQ(all_names(incoming), std::vector<std::string>{});
    });
}

TEST_F(SpoolFaults, SendProgressThatCannotBeWrittenIsNotOnDisk)
{
    std::string spool = dir + "/checked", path = spool + "/msg";
    mkdir(spool.c_str(), 0755);
    write_file(path, "To: 1\n\nhello\n");
    // The journal is written with synchronized writes: only the writes can fail.
    under_faults(spool, 2, [&](auto arm, auto met) {
        remove_send_progress(path.c_str());
        send_progress progress;
        progress.parts = 3;
        progress.accepted = {1, 0, 0};
        progress.references = {"7", "", ""};
        arm();
        int saved = save_send_progress(path.c_str(), progress);
        if (!met())
            return;
        EXPECT_EQ(saved, 0);
        // Whatever stands on disk reads as no more than what is true.
        send_progress read;
        if (load_send_progress(path.c_str(), read)) {
            EXPECT_EQ(read.parts, 3);
        }
        send_progress again;
        again.parts = 3;
        again.accepted = {1, 1, 0};
        again.references = {"7", "8", ""};
        EXPECT_EQ(save_send_progress(path.c_str(), again), 1);
        ASSERT_EQ(load_send_progress(path.c_str(), read), 1);
        EXPECT_EQ(read.accepted, (std::vector<int>{1, 1, 0}));
    });
}

}   // namespace
