// Finding stored messages: every check-memory method against the simulated modem.
#include "spooler/receive/receive_find.h"

#include "spooler/receive/receive_test_support.h"

namespace {

// SMS-DELIVER PDUs of 3GPP TS 23.040 (service-centre part included).
const char *const GSM_PDU = "0791534850020200040C915348103254760000622152010000000BC8329BFD06DDDF723619";
// Parts 1 and 2 of message 0x42 from +358401111111, stamped 10:00:00 and 10:00:03.
const char *const PART1_PDU =
    "0791534850020200440C9153481011111100006221520100000010050003420201A061391DF4769741";
const char *const PART2_PDU =
    "0791534850020200440C915348101111110000622152010030000F050003420202E061391D44BFBF01";
// From +358402222222 at 10:00:01: sorts between the two parts.
const char *const BETWEEN_PDU = "0791534850020200040C9153482022222200006221520100100007C232FD5E2EBB01";
const char *const PRIO111_PDU = "07915348500202000406911151000000622152110000000AC6B47C4E07C1E5E937";
const char *const PRIO222_PDU = "07915348500202000406912252000000622152900000000BD3F2F8ED2683E0F2F41B";
// 2026-12-24 09:00: the oldest.
const char *const OLD_PDU = "0791534850020200040C91534830333333000062214290000000074F3619F4769701";

struct find_result {
    int ok, used, max;
    std::string list, deletions;
};

class FindMessages : public ReceiveTest {
protected:
    void SetUp() override
    {
        ReceiveTest::SetUp();
        ASSERT_EQ(initialize_modem_receiving(), 0) << log_text();
    }

    find_result find()
    {
        find_result r;
        char list[MESSAGE_LIST_SIZE], deletions[MESSAGE_LIST_SIZE];
        r.ok = check_memory(&r.used, &r.max, list, sizeof list, deletions, sizeof deletions);
        r.list = list;
        r.deletions = deletions;
        return r;
    }

    // Slot numbers of the stored PDUs, in storing order.
    std::vector<int> store_all(const std::vector<const char *> &pdus)
    {
        std::vector<int> slots;
        for (const char *p : pdus)
            slots.push_back(sim.store("SM", 0, p));
        return slots;
    }
};

// Without OK the question is asked once more and the answer reported.
TEST_F(FindMessages, DeleteTestAnswerGivesTheOccupiedSlots)
{
    use_method(2);
    struct {
        const char *answer;
        int used;
        const char *list;
        size_t asked;
        const char *log;
        bool reported;   // "Modem answered ..."
    } cases[] = {
        {"\\r\\n+CMGD: (),(0-4)\\r\\n\\r\\nOK\\r\\n", 0, "", 1, nullptr, false},
        {"\\r\\n+CMGD: (1,2,5),(0-4)\\r\\n\\r\\nOK\\r\\n", 3, "1,2,5", 1, "Used memory is 3, list: 1,2,5", false},
        {"\\r\\n+CMGD: (1,2,5,),(0-4)\\r\\n\\r\\nOK\\r\\n", 3, "1,2,5", 1,
         "Removed extra comma from the answer for +CMGD=?", false},
        {"\\r\\n+CMGD: (1-5),(0-4)\\r\\n\\r\\nOK\\r\\n", 0, "", 1,
         "Incorrect answer for AT+CMGD=?, feature not supported?", false},
        {"\\r\\n+CMGD: (1,2)\\r\\n\\r\\nOK\\r\\n", 0, "", 1,
         "Incomplete answer for AT+CMGD=?, feature not supported?", false},
        {"\\r\\nERROR\\r\\n", 0, "", 2, "Modem answered ERROR", true},
        // No +CMGD: line for the pattern: the exchange times out, yet the modem said OK.
        {"\\r\\nOK\\r\\n", 0, "", 1, "Used memory is 0", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        answer("AT+CMGD=?", c.answer);
        size_t asked = commands_matching("^AT\\+CMGD=\\?$").size();
        size_t before = log_text().size();
        find_result r = find();
        EXPECT_EQ(r.ok, 1);
        EXPECT_EQ(r.used, c.used);
        EXPECT_EQ(r.list, c.list);
        EXPECT_EQ(commands_matching("^AT\\+CMGD=\\?$").size() - asked, c.asked);
        std::string log = log_text().substr(before);
        if (c.log)
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        else
            EXPECT_EQ(log.find("Used memory"), std::string::npos) << log;
        EXPECT_EQ(log.find("Modem answered") != std::string::npos, c.reported) << log;
    }
}

TEST_F(FindMessages, LongDeleteTestAnswerGivesItsLeadingSlots)
{
    use_method(2);
    std::string slots;
    for (int i = 1; i <= 300; i++)
        slots += (i > 1 ? "," : "") + std::to_string(i);
    answer("AT+CMGD=?", "\\r\\n+CMGD: (" + slots + "),(0-4)\\r\\n\\r\\nOK\\r\\n");
    find_result r = find();
    ASSERT_GT(r.used, 50);
    EXPECT_EQ(r.list.rfind("1,2,3,", 0), 0u);
    // Whole numbers only: the list ends in the number its count says.
    EXPECT_EQ(r.list.substr(r.list.rfind(',') + 1), std::to_string(r.used));
    EXPECT_EQ(commands_matching("^AT\\+CMGD=\\?$").size(), 1u) << "a long answer is no failure";
    char next[512];
    put_command("AT+CSQ\r", next, sizeof next, "default", "(OK)|(ERROR)");
    EXPECT_NE(strstr(next, "+CSQ:"), nullptr) << next;
}

TEST_F(FindMessages, MemoryStatusFailureUsesDefaultsOrEndsThePass)
{
    store_all({GSM_PDU, OLD_PDU});
    find_result r = find();
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.used, 2);
    EXPECT_GT(r.max, 2);

    answer("AT+CPMS?", "\\r\\nERROR\\r\\n");
    use_method(0);
    r = find();
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.used, 1);
    EXPECT_EQ(r.max, 10);
    use_method(1);
    EXPECT_EQ(find().ok, 0);
}

TEST_F(FindMessages, ListingMethodsOrderTheMessages)
{
    ASSERT_EQ(parse_prefix_list("111, 222", current_device().priviledged_numbers, PREFIX_LIST_SIZE,
                                MAX_PREFIX_ENTRIES),
              1);
    std::vector<int> s = store_all({GSM_PDU, PRIO222_PDU, OLD_PDU, PRIO111_PDU});
    auto list = [&](std::initializer_list<int> order) {
        std::string text;
        for (int i : order)
            text += (text.empty() ? "" : ",") + std::to_string(s[(size_t)i]);
        return text;
    };
    struct {
        int method;
        std::string list;
    } cases[] = {
        {3, list({0, 1, 2, 3})},                              // as the modem lists them
        {4, list({0, 1, 2, 3})},  {31, list({3, 1, 2, 0})},   // 111, 222, then the others oldest first
        {41, list({3, 1, 2, 0})}, {5, list({3, 1, 2, 0})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method);
        use_method(c.method);
        find_result r = find();
        EXPECT_EQ(r.ok, 1);
        EXPECT_EQ(r.used, 4);
        EXPECT_EQ(r.list, c.list);
        EXPECT_EQ(r.deletions, c.method == 5 ? c.list : "");
    }
    EXPECT_EQ(stored_count(), 4);
}

TEST_F(FindMessages, GroupingFindsPartsThatDoNotSortSideBySide)
{
    use_method(5);
    std::vector<int> s = store_all({PART2_PDU, BETWEEN_PDU, GSM_PDU, PART1_PDU});
    find_result r = find();
    // The set comes where its first part sorts; GSM_PDU shares its stamp, the sender decides.
    std::string expected = std::to_string(s[3]) + "," + std::to_string(s[0]) + "," + std::to_string(s[2]) +
                           "," + std::to_string(s[1]);
    EXPECT_EQ(r.list, expected);
    EXPECT_EQ(r.deletions, expected);
    EXPECT_EQ(r.used, 4);
}

TEST_F(FindMessages, IncompleteSetWaitsIsReadOrIsDeleted)
{
    use_method(5);
    device_settings_record &dev = current_device();
    std::vector<int> s = store_all({PART1_PDU, GSM_PDU});
    std::string single = std::to_string(s[1]);

    dev.ms_purge_hours = 24 * 365;   // not due yet
    find_result r = find();
    EXPECT_EQ(r.list, single);
    EXPECT_NE(log_text().find("Skipping message 066 from 358401111111, all parts not found"),
              std::string::npos);
    EXPECT_NE(log_text().find("will be read partially after"), std::string::npos);

    dev.ms_purge_hours = 0;
    dev.ms_purge_minutes = 0;   // never due: skipped in every pass
    EXPECT_EQ(find().list, single);

    dev.ms_purge_minutes = 1;   // the stamp lies further back
    r = find();
    EXPECT_EQ(r.list, std::to_string(s[0]) + "," + single);
    EXPECT_NE(log_text().find("Reading message 066 from 358401111111 partially"), std::string::npos);

    dev.ms_purge_read = 0;
    r = find();
    EXPECT_EQ(r.list, single);
    EXPECT_EQ(commands_matching("^AT\\+CMGD=" + std::to_string(s[0]) + "$").size(), 1u);
    EXPECT_EQ(stored_count(), 1);
}

// A set whose other parts lie beyond a cut listing is not incomplete: it is
// neither deleted nor read in part until the listing shows it whole.
TEST_F(FindMessages, SetCutOffByAFullListingIsNotJudged)
{
    use_method(5);
    device_settings_record &dev = current_device();
    dev.ms_purge_minutes = 1;   // the parts' stamp lies further back
    std::vector<int> s = store_all({PART1_PDU, PART2_PDU});
    for (int read_partially : {0, 1}) {
        SCOPED_TRACE(read_partially);
        dev.ms_purge_read = read_partially;
        handler_state.check_memory_buffer_size = 140;   // the answer ends inside the second entry
        find_result r = find();
        EXPECT_EQ(r.list, "");
        EXPECT_EQ(r.deletions, "");
        EXPECT_TRUE(commands_matching("^AT\\+CMGD=").empty());
        EXPECT_EQ(stored_count(), 2);
    }
    handler_state.check_memory_buffer_size = check_memory_buffer_size_for(5);
    EXPECT_EQ(find().list, std::to_string(s[0]) + "," + std::to_string(s[1]));
}

TEST_F(FindMessages, BadEntriesArePassedOverAndTheRestIsRead)
{
    use_method(31);
    const std::string good = std::string("+CMGL: 1,0,,29\\r\\n") + GSM_PDU + "\\r\\n";
    struct {
        const char *what;
        std::string listing;
        size_t buffer_size;   // 0: the whole buffer
        std::string list;
        const char *error;
    } cases[] = {
        {"a length that does not fit the PDU: read last, as a decode-error file",
         std::string("+CMGL: 1,0,,30\\r\\n") + GSM_PDU + "\\r\\n+CMGL: 2,0,,26\\r\\n" + OLD_PDU, 0, "2,1",
         "CMGL handling error: message 1, PDU does not match with length information"},
        // Checked sums: lengths of any size are refused, never wrapped into a match.
        {"a length of 10^23",
         std::string("+CMGL: 1,0,,100000000000000000000000\\r\\n") + GSM_PDU + "\\r\\n+CMGL: 2,0,,26\\r\\n" +
             OLD_PDU,
         0, "2,1", "CMGL handling error: message 1, Invalid length information"},
        {"a length of 2^62",
         std::string("+CMGL: 1,0,,4611686018427387904\\r\\n") + GSM_PDU + "\\r\\n+CMGL: 2,0,,26\\r\\n" +
             OLD_PDU,
         0, "2,1", "CMGL handling error: message 1, Invalid length information"},
        {"a PDU line that is not hex",
         std::string("+CMGL: 1,0,,4\\r\\n") + "07+CDSI:x\\r\\n+CMGL: 2,0,,26\\r\\n" + OLD_PDU, 0, "2,1",
         "CMGL handling error: message 1, PDU is not hexadecimal"},
        {"an unreadable slot number",
         std::string("+CMGL: x,0,,29\\r\\n") + GSM_PDU + "\\r\\n+CMGL: 1234,0,,29\\r\\n" + GSM_PDU, 0, "1234",
         "CMGL handling error: message 0, Invalid message number"},
        {"lines ended by a line feed alone",
         std::string("+CMGL: 1,0,,29\\n") + GSM_PDU + "\\n+CMGL: 2,0,,26\\n" + OLD_PDU, 0, "2,1",
         "Used memory is 2"},
        {"an entry without its PDU line: the next entry is still read",
         std::string("+CMGL: 1,0,,29\\r\\n+CMGL: 2,0,,26\\r\\n") + OLD_PDU, 0, "2,1",
         "CMGL handling error: message 1, Invalid first byte of PDU"},
        // Last: the rest of the cut answer is still on its way.
        {"a listing cut by the answer buffer inside an entry", good + "+CMGL: 2,0,,26\\r\\n" + OLD_PDU, 140,
         "1", "CMGL handling error: message 2, Line end not found (PDU)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        answer("AT+CMGL=4", "\\r\\n" + c.listing + "\\r\\n\\r\\nOK\\r\\n");
        if (c.buffer_size)
            handler_state.check_memory_buffer_size = c.buffer_size;
        size_t before = log_text().size();
        find_result r = find();
        EXPECT_EQ(r.ok, 1);
        EXPECT_EQ(r.list, c.list);
        EXPECT_NE(log_text().find(c.error, before), std::string::npos) << log_text().substr(before);
    }
    // The rest of the cut listing was passed over, not left for the next answer.
    char next[512];
    put_command("AT+CSQ\r", next, sizeof next, "default", "(OK)|(ERROR)");
    EXPECT_NE(strstr(next, "+CSQ:"), nullptr) << next;
    EXPECT_EQ(strstr(next, "+CMGL"), nullptr) << next;
    EXPECT_EQ(strstr(next, "07915348"), nullptr) << next;
}

TEST_F(FindMessages, ListingLongerThanTheReadListIsReadInTurns)
{
    use_method(41);
    std::string listing;
    for (int slot = 1; slot <= 300; slot++)
        listing += "+CMGL: " + std::to_string(slot) + ",1,,29\\r\\n" + GSM_PDU + "\\r\\n";
    answer("AT+CMGL=4", "\\r\\n" + listing + "\\r\\nOK\\r\\n");
    find_result r = find();
    EXPECT_EQ(r.ok, 1);
    EXPECT_GT(r.used, 256);
    EXPECT_LT(r.list.size(), (size_t)MESSAGE_LIST_SIZE);
    EXPECT_EQ(r.list.rfind("1,2,3,", 0), 0u);
    EXPECT_NE(log_text().find("Too many messages in the listing"), std::string::npos);
}

TEST_F(FindMessages, PduOfASlotComesFromTheKeptListing)
{
    use_method(31);
    std::vector<int> s = store_all({GSM_PDU, OLD_PDU});
    find();
    char pdu[1024];
    ASSERT_TRUE(listed_pdu(s[1], pdu, sizeof pdu));
    EXPECT_STREQ(pdu, OLD_PDU);
    EXPECT_FALSE(listed_pdu(99, pdu, sizeof pdu));
    EXPECT_FALSE(listed_pdu(s[1], pdu, 10));   // longer than the room

    // A PDU line that does not match its header is left to AT+CMGR.
    answer("AT+CMGL=4", std::string("\\r\\n+CMGL: 1,0,,29\\r\\n") + GSM_PDU +
                            "\\r\\n+CMGL: 2,0,,26\\r\\n0791534850\\r\\n\\r\\nOK\\r\\n");
    EXPECT_EQ(find().list, "1,2");
    EXPECT_TRUE(listed_pdu(1, pdu, sizeof pdu));
    EXPECT_FALSE(listed_pdu(2, pdu, sizeof pdu));
}

TEST_F(FindMessages, TestFileStandsInForTheMemory)
{
    device_settings_record &dev = current_device();
    dev.modem_disabled = 1;
    std::string file = dir + "/message";
    copy_text(dev.pdu_from_file, PATH_TEXT, file.c_str());
    find_result r = find();
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.used, 0);
    std::ofstream(file) << "PDU: " << GSM_PDU << "\n";
    r = find();
    EXPECT_EQ(r.ok, 1);
    EXPECT_EQ(r.used, 1);
    EXPECT_NE(log_text().find("Found an incoming message file " + file), std::string::npos);
}

// What was planted in the test file's place neither stands in for the
// memory nor holds the handler up.
TEST_F(FindMessages, OnlyARegularTestFileStandsInForTheMemory)
{
    device_settings_record &dev = current_device();
    dev.modem_disabled = 1;
    std::string file = dir + "/message", secret = dir + "/secret";
    write_text_file(secret, std::string("PDU: ") + GSM_PDU + "\n");
    copy_text(dev.pdu_from_file, PATH_TEXT, file.c_str());
    for (bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "a symbolic link");
        ASSERT_EQ(fifo ? mkfifo(file.c_str(), 0666) : symlink(secret.c_str(), file.c_str()), 0);
        alarm(20);   // a check that blocks ends the test instead of hanging it
        find_result r = find();
        alarm(0);
        EXPECT_EQ(r.ok, 1);
        EXPECT_EQ(r.used, 0);
        ASSERT_EQ(unlink(file.c_str()), 0);
    }
    EXPECT_EQ(log_text().find("Found an incoming message file"), std::string::npos) << log_text();
}

// Grouping without a modem: sets are made of sender and full reference.
TEST(GroupListedMessages, SetsAreKeyedBySenderAndFullReference)
{
    set_defaults();
    process_id = 0;
    current_device().ms_purge_hours = 24 * 365 * 50;
    auto part = [](int slot, const char *stamp, const char *sender, int reference, int number, int total) {
        listed_message m;
        m.slot = slot;
        m.stamp = stamp;
        m.sender = sender;
        m.reference = reference;
        m.part = number;
        m.total = total;
        return m;
    };
    struct {
        const char *what;
        std::vector<listed_message> messages;
        std::vector<int> order;
    } cases[] = {
        {"references 1001 and 2001 are two sets, each incomplete",
         {part(1, "26-12-25 10:00:00", "A", 1001, 1, 2), part(2, "26-12-25 10:00:01", "A", 2001, 2, 2)},
         {}},
        {"part 2 stamped before part 1",
         {part(1, "26-12-25 10:00:09", "A", 7, 1, 2), part(2, "26-12-25 10:00:00", "A", 7, 2, 2)},
         {1, 2}},
        {"same reference, other sender",
         {part(1, "26-12-25 10:00:00", "A", 7, 1, 2), part(2, "26-12-25 10:00:01", "B", 7, 2, 2)},
         {}},
        {"a total of 0 counts as complete", {part(1, "26-12-25 10:00:00", "A", 7, 0, 0)}, {1}},
        {"slots above 999 keep their numbers",
         {part(1500, "26-12-25 10:00:00", "A", 300, 2, 2), part(2000, "26-12-25 10:00:00", "A", 300, 1, 2)},
         {2000, 1500}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        sort_listed_messages(c.messages);
        EXPECT_EQ(group_listed_messages(c.messages, time(nullptr), 1), c.order);
    }
}

}   // namespace
