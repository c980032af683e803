// Reading and deleting single stored messages against the simulated modem.
#include "spooler/receive/receive_read.h"

#include <functional>
#include <sys/stat.h>

#include "spooler/receive/receive_test_support.h"

namespace {

const char *const GSM_PDU = "0791534850020200040C915348103254760000622152010000000BC8329BFD06DDDF723619";

// Sets the simulated modem up for receiving before each test, because read_stored_message and
// delete_message need a working link. The log is printed if that fails, so the cause shows.
class ReadMessages : public ReceiveTest {
protected:
    void SetUp() override
    {
        ReceiveTest::SetUp();
        ASSERT_EQ(initialize_modem_receiving(), 0) << log_text();
    }

    // Reads into the fixture's own buffers. They keep their contents between calls, so a case that
    // expects empty strings also proves that read_stored_message clears what the case before it
    // left there.
    int read(int slot) { return read_stored_message(slot, header, pdu); }

    char header[STORED_LINE_SIZE];
    char pdu[STORED_LINE_SIZE];
};

// Each answer replaces the previous one for AT+CMGR=3, and the slot is then read again. The
// backslashes are doubled because the simulator, not the compiler, turns them into control
// characters.
TEST_F(ReadMessages, AnswerFormsOfTheModem)
{
    const std::string p = GSM_PDU;
    struct {
        const char *what;
        std::string answer;
        int result;
        const char *header;
    } cases[] = {
        {"CR LF lines", "\\r\\n+CMGR: 0,,29\\r\\n" + p + "\\r\\n\\r\\nOK\\r\\n", 3, "+CMGR: 0,,29"},
        {"LF lines", "\\n+CMGR: 0,,29\\n" + p + "\\n\\nOK\\n", 3, "+CMGR: 0,,29"},
        {"CR lines", "\\r+CMGR: 1,\"Alice\",29\\r" + p + "\\r\\rOK\\r", 3, "+CMGR: 1,\"Alice\",29"},
        {"the empty slot form", "\\r\\n+CMGR: 0,,0\\r\\n\\r\\nOK\\r\\n", SLOT_EMPTY, ""},
        {"only OK", "\\r\\nOK\\r\\n", SLOT_EMPTY, ""},
        {"an error", "\\r\\n+CMS ERROR: 321\\r\\n", -3, ""},
        {"an error's letters in the phonebook name",
         "\\r\\n+CMGR: 1,\"TERROR\",29\\r\\n" + p + "\\r\\n\\r\\nOK\\r\\n", 3, "+CMGR: 1,\"TERROR\",29"},
        {"an error after a header line", "\\r\\n+CMGR: 1,,29\\r\\n\\r\\n+CMS ERROR: 500\\r\\n", -3, ""},
        {"no PDU line: the result code is not taken for one", "\\r\\n+CMGR: 0,,29\\r\\n\\r\\nOK\\r\\n", -1,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        answer("AT+CMGR=3", c.answer);
        EXPECT_EQ(read(3), c.result);
        EXPECT_STREQ(header, c.header);
        // A result of 0 or more is the slot number and comes with the PDU, while the negative
        // results, SLOT_EMPTY included, must leave pdu empty.
        EXPECT_STREQ(pdu, c.result >= 0 ? GSM_PDU : "");
    }
    // Each is a form of the modem's, none junk (a result code taken for a PDU would be).
    EXPECT_EQ(log_text().find("no usable answer"), std::string::npos) << log_text();
}

// A phonebook name may hold the letters of a result code ("COOK"):
// the answer is complete only at its final result line, however it trickles in.
TEST_F(ReadMessages, NameWithResultCodeLettersDoesNotEndTheAnswer)
{
    const std::string p = GSM_PDU;
    // COOK ends in the letters OK and OKAFOR begins with them, so a search for OK at either end of
    // a word would stop inside the header line, before the PDU has arrived.
    for (const char *name : {"COOK", "OKAFOR"}) {
        SCOPED_TRACE(name);
        std::string header_text = std::string("+CMGR: 1,\"") + name + "\",29";
        answer("AT+CMGR=3", "\\r\\n" + header_text + "\\r\\n" + p + "\\r\\n\\r\\nOK\\r\\n");
        ASSERT_TRUE(sim.fault("trickle:3 match=^AT\\+CMGR"));
        EXPECT_EQ(read(3), 3);
        EXPECT_EQ(std::string(header), header_text);
        EXPECT_STREQ(pdu, GSM_PDU);
    }
}

TEST_F(ReadMessages, SilentModemIsNoAnswer)
{
    ASSERT_TRUE(sim.fault("silence match=^AT\\+CMGR"));
    EXPECT_EQ(read(1), -2);
    EXPECT_STREQ(pdu, "");
}

TEST_F(ReadMessages, TestFileIsReadOnceAndRemoved)
{
    const std::string p = GSM_PDU;
    struct {
        const char *what;
        std::string content;
        int result;
        const char *header;
        std::string pdu;
    } cases[] = {
        {"a PDU: line wins", "+CMGR: 0,,29\nsomething\r\nPDU: " + p + "\n", FILE_MESSAGE_SLOT, "", p},
        {"comment, header line and PDU", "# saved\n\n  +CMGR: 0,,29  \n" + p + "\nignored\n",
         FILE_MESSAGE_SLOT, "+CMGR: 0,,29", p},
        {"only the PDU", p + "\r\n", FILE_MESSAGE_SLOT, "", p},
        {"blanks in the PDU line: its last word", "+CMGR: 0,,29\n00 11 " + p + "\n", FILE_MESSAGE_SLOT,
         "+CMGR: 0,,29", p},
        {"only comments", "# one\n# two\n", -1, "", ""},
    };
    device_settings_record &dev = current_device();
    std::string file = dir + "/message";
    // With a usable file set here the message comes from it whatever slot is asked for: read(1)
    // returns FILE_MESSAGE_SLOT, 22222, and not 1.
    copy_text(dev.pdu_from_file, PATH_TEXT, file.c_str());
    size_t commands = sim.commands().size();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Written anew for each case because the read removes the file. The stream is a temporary,
        // so its text is flushed and the file closed at the end of this statement, before the
        // read.
        std::ofstream(file) << c.content;
        EXPECT_EQ(read(1), c.result);
        EXPECT_STREQ(header, c.header);
        EXPECT_EQ(pdu, c.pdu);
        EXPECT_NE(access(file.c_str(), F_OK), 0) << "the test file stays";
    }
    EXPECT_NE(log_text().find("Syntax error in the incoming message file."), std::string::npos);
    EXPECT_EQ(sim.commands().size(), commands) << "the modem was asked";
}

// The test file may lie where others can write: what was planted in its
// place is not read, and a FIFO does not hold the handler up.
TEST_F(ReadMessages, TestFileIsReadOnlyFromARegularFile)
{
    device_settings_record &dev = current_device();
    std::string file = dir + "/message", secret = dir + "/secret";
    write_text_file(secret, std::string("PDU: ") + GSM_PDU + "\n");
    copy_text(dev.pdu_from_file, PATH_TEXT, file.c_str());
    // Makes the two sources distinguishable: the planted link leads to a real PDU, while the modem
    // reports an empty slot. SLOT_EMPTY therefore proves that the modem was asked instead.
    answer("AT+CMGR=1", "\\r\\n+CMGR: 0,,0\\r\\n\\r\\nOK\\r\\n");
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a symbolic link");
        ASSERT_EQ(fifo ? mkfifo(file.c_str(), 0666) : symlink(secret.c_str(), file.c_str()), 0);
        alarm(20);   // a reader that blocks ends the test instead of hanging it
        EXPECT_EQ(read(1), SLOT_EMPTY);   // the modem's answer, not the file's
        alarm(0);
        EXPECT_STREQ(pdu, "");
        EXPECT_EQ(read_file(secret), std::string("PDU: ") + GSM_PDU + "\n");
        // Success here shows that the planted object itself was left in place, and it frees the
        // name for the next one.
        ASSERT_EQ(unlink(file.c_str()), 0);
    }
}

TEST_F(ReadMessages, DeletingOneMessage)
{
    int slot = sim.store("SM", 1, GSM_PDU);
    size_t commands = sim.commands().size();
    // This call and the next succeed without a command: 22222 is the test file's number, and
    // keep_messages holds the stored message back. The unchanged command count and the one
    // remaining message confirm it.
    EXPECT_EQ(delete_message(FILE_MESSAGE_SLOT), 1);
    current_device().keep_messages = 1;
    EXPECT_EQ(delete_message(slot), 1);
    EXPECT_NE(log_text().find("Keeping message " + std::to_string(slot)), std::string::npos);
    EXPECT_EQ(sim.commands().size(), commands);
    EXPECT_EQ(stored_count(), 1);

    current_device().keep_messages = 0;
    EXPECT_EQ(delete_message(slot), 1);
    EXPECT_EQ(stored_count(), 0);
}

TEST_F(ReadMessages, RefusedDeletionIsTriedTwiceAndReported)
{
    struct {
        const char *fault;
        const char *report;
    } cases[] = {
        {"error match=^AT\\+CMGD times=0", "Modem answered ERROR when trying to delete message 4"},
        {"silence match=^AT\\+CMGD times=0", "Modem did not answer when trying to delete message 4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_TRUE(sim.fault(c.fault));
        // Commands are compared from this offset on, since the simulator's list also holds those
        // of the set-up and of earlier cases. What remains must be the first attempt and one
        // retry.
        size_t from = sim.commands().size();
        EXPECT_EQ(delete_message(4), 0);
        std::vector<std::string> all = sim.commands();
        EXPECT_EQ(std::vector<std::string>(all.begin() + (long)from, all.end()),
                  std::vector<std::string>({"AT+CMGD=4", "AT+CMGD=4"}));
        EXPECT_NE(log_text().find(c.report), std::string::npos) << log_text();
        ASSERT_TRUE(sim.clear_faults());
        // The silent modem's late nothing must not spill into the next case.
        close_modem(1);
        ASSERT_EQ(initialize_modem_receiving(), 0);
    }
}

TEST_F(ReadMessages, DeletionListSendsEachNumberOnceInOrder)
{
    // An array, because delete_message_list empties the list in place. 22222 belongs to the test
    // file, so it causes no command and does not count as failed. 4 is refused, is sent once
    // without the retry that delete_message makes, and does not keep 7 from being sent.
    char list[] = "3,4,22222,7";
    std::vector<int> failed;
    ASSERT_TRUE(sim.fault("error match=^AT\\+CMGD=4$"));
    size_t from = sim.commands().size();
    delete_message_list(list, &failed);
    EXPECT_STREQ(list, "");
    std::vector<std::string> all = sim.commands();
    EXPECT_EQ(std::vector<std::string>(all.begin() + (long)from, all.end()),
              std::vector<std::string>({"AT+CMGD=3", "AT+CMGD=4", "AT+CMGD=7"}));
    EXPECT_EQ(failed, std::vector<int>({4}));
}

// Works without the fixture on the process-wide memory of written messages, so it clears that
// memory itself before and after; leftovers would change results here or in later tests.
TEST(WrittenMessages, RememberedBySlotUntilForgotten)
{
    forget_all_written_messages();
    EXPECT_FALSE(message_already_written(0, 1, "AA"));
    remember_written_message(0, 1, "AA");
    remember_written_message(0, 2, "BB");
    // Remembers an entry that is already there. The single forget below must be enough to remove
    // it, so a repeat may not leave a second copy.
    remember_written_message(0, 1, "AA");
    EXPECT_TRUE(message_already_written(0, 1, "AA"));
    // The same PDU in another slot or memory is another message.
    EXPECT_FALSE(message_already_written(0, 3, "AA"));
    EXPECT_FALSE(message_already_written(1, 1, "AA"));
    forget_written_message(0, 1, "AA");
    EXPECT_FALSE(message_already_written(0, 1, "AA"));
    EXPECT_TRUE(message_already_written(0, 2, "BB"));
    // Bounded: the oldest entry gives way.
    for (int i = 0; i < 1100; i++)
        remember_written_message(0, i, "CC");
    // BB was remembered before the 1100 CC entries and has been pushed out by them, while the
    // newest, slot 1099, is still known.
    EXPECT_FALSE(message_already_written(0, 2, "BB"));
    EXPECT_TRUE(message_already_written(0, 1099, "CC"));
    forget_all_written_messages();
}

}   // namespace

namespace {

// The record of written messages lies in the incoming directory, where
// anyone may plant something in its place.
class WrittenRecord : public ReceiveTest {};

TEST_F(WrittenRecord, APlantedRecordIsNeitherBelievedNorFollowed)
{
    const uid_t other = 4321;
    std::string secret = dir + "/secret", theirs = dir + "/theirs";
    // Has the form of a record line, memory:slot:PDU. If it were believed,
    // message_already_written(0, 1, "AA") would be true, and a message that was not yet written
    // would pass for written.
    write_text_file(secret, "0:1:AA\n");
    chmod(secret.c_str(), 0600);
    write_text_file(theirs, "0:1:AA\n");
    ASSERT_EQ(chown(theirs.c_str(), other, other), 0);
    chmod(theirs.c_str(), 0666);
    struct {
        const char *what;
        // Returns 0 on success like the system calls it wraps; the FIFO case joins two of them
        // with ||, so a failure of either gives 1.
        std::function<int(const std::string &)> plant;
    } cases[] = {
        {"a link to a root-only file", [&](const std::string &r) { return symlink(secret.c_str(), r.c_str()); }},
        {"a link to another user's file",
         [&](const std::string &r) { return symlink(theirs.c_str(), r.c_str()); }},
        {"a FIFO",
         [&](const std::string &r) { return mkfifo(r.c_str(), 0666) || chown(r.c_str(), other, other); }},
        {"a link to /dev/zero", [&](const std::string &r) { return symlink("/dev/zero", r.c_str()); }},
        {"another user's record",
         [&](const std::string &r) {
             write_text_file(r, "0:1:AA\n");
             return chown(r.c_str(), other, other);
         }},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A directory of its own: the record is read afresh.
        std::string in = dir + "/in" + std::to_string(n++);
        ASSERT_EQ(mkdir(in.c_str(), 0777), 0);
        copy_text(global_settings.incoming, PATH_TEXT, in.c_str());
        std::string record = in + "/" WRITTEN_RECORD_PREFIX "LTE1";
        ASSERT_EQ(c.plant(record), 0);
        alarm(20);   // a reader that blocks ends the test instead of hanging it
        EXPECT_FALSE(message_already_written(0, 1, "AA"));
        alarm(0);
        EXPECT_NE(log_text().find(",3, LTE1: The record " + record + " is not used"), std::string::npos)
            << log_text();
        remember_written_message(0, 2, "BB");
        struct stat sb;
        // lstat looks at the name itself. With stat, a link to a regular file could pass for the
        // new record.
        ASSERT_EQ(lstat(record.c_str(), &sb), 0);
        EXPECT_TRUE(S_ISREG(sb.st_mode));
        EXPECT_EQ(sb.st_uid, geteuid());
        EXPECT_EQ(sb.st_mode & 07777, 0644u);
        // Holds the new entry alone, so nothing was taken over from the planted content. The two
        // checks that follow show that nothing was written through the links.
        EXPECT_EQ(read_file(record), "0:2:BB\n");
        EXPECT_EQ(read_file(secret), "0:1:AA\n");
        EXPECT_EQ(read_file(theirs), "0:1:AA\n");
        // Set aside, not lost.
        EXPECT_EQ(lstat((record + ".set-aside").c_str(), &sb), 0);
    }
    forget_all_written_messages();
}

}   // namespace
