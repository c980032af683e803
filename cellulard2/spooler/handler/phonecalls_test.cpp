// Missed calls: the call file's exact form and name, the CALL event, and the
// phonebook dialogue against the simulated modem (AT+CPBS, AT+CPBR, AT+CPBW).
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "foundation/header_names.h"
#include "foundation/text.h"
#include "spooler/spooler_test_support.h"
#include "spooler/handler/phonecalls.h"
#include "support/dir_list.h"

namespace {

// Gives each test an empty incoming directory, a known modem identity and an event script that
// records its arguments. No modem runs until start_modem is called, so the tests of the call file
// alone use write_phonecall_file without a port.
class Phonecalls : public HandlerTestBase {
protected:
    void SetUp() override
    {
        HandlerTestBase::SetUp();
        // The error count and the learned phonebook limit belong to the process, not to a test.
        // Without this reset, a test that gives the check up would make later ones in the same run
        // return -1 at once.
        phonecalls_reset();
        reset_language();
        incoming = dir + "/incoming";
        mkdir(incoming.c_str(), 0755);
        copy_text(global_settings.incoming, sizeof global_settings.incoming, incoming.c_str());
        // With no directory of their own, call files go to incoming. This also opens the way to
        // incoming_copy, which is used only while this setting is empty.
        global_settings.phonecalls[0] = 0;
        global_settings.date_filename = 0;
        device_settings_record &dev = device_settings[0];
        copy_text(modem_link_state.imsi, sizeof modem_link_state.imsi, "244070123456789");
        copy_text(modem_link_state.imei, sizeof modem_link_state.imei, "356938035643809");
        dev.phonecalls = 1;
        dev.read_timeout = 1;
        // Records each CALL event: the argument count, then one argument per line.
        std::string script = dir + "/event.sh";
        write_file(script, "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; } >> " + dir +
                               "/events\n");
        chmod(script.c_str(), 0755);
        copy_text(global_settings.eventhandler, sizeof global_settings.eventhandler, script.c_str());
    }

    void TearDown() override
    {
        // The port is closed while the simulator still runs, since the sim member is destroyed
        // only after TearDown.
        close_modem(1);
        reset_language();
        HandlerTestBase::TearDown();
    }

    // The simulated modem with a missed-calls phonebook of these entries (JSON).
    void start_modem(const std::string &entries, int size = 20)
    {
        modemsim_options options;
        options.initial_state = "{\"phonebook_size\": " + std::to_string(size) +
                                ", \"phonebook\": {\"SM\": {}, \"MC\": {" + entries + "}}}";
        ASSERT_TRUE(sim.start(options)) << sim.error();
        copy_text(device_settings[0].device, sizeof device_settings[0].device, sim.device().c_str());
        ASSERT_TRUE(ensure_modem_open());
    }

    std::vector<std::string> call_files() const { return visible_names(incoming); }

    // Every command that can remove entries, in the order sent: single deletes, the built-in
    // purge, and the custom purge one test configures. Each compared prefix is exactly eight
    // characters long, so a new one of another length needs its own count.
    std::vector<std::string> deletes() const
    {
        std::vector<std::string> out;
        for (const auto &c : sim.commands())
            if (c.compare(0, 8, "AT+CPBW=") == 0 || c.compare(0, 8, "AT^SPBD=") == 0 ||
                c.compare(0, 8, "AT+XPURG") == 0)
                out.push_back(c);
        return out;
    }

    // Asks the simulator for its own state, so a test sees what is really left even when the
    // modem's answer to a delete said something else.
    std::string phonebook() { return sim.control("get phonebook"); }

    // Call files by caller: the number of files for each From: value.
    std::map<std::string, int> callers() const
    {
        std::map<std::string, int> out;
        for (const auto &name : call_files()) {
            std::string text = read_file(incoming + "/" + name);
            // "From: " is six characters and opens the file. For "From: 358401111111" the line end
            // is at position 18, which leaves the 12 digits as the key.
            out[text.substr(6, text.find('\n') - 6)]++;
        }
        return out;
    }

    std::string incoming;
    modem_simulator sim;
};

std::string entry(int index, const std::string &number, int type, const std::string &name)
{
    return "\"" + std::to_string(index) + "\": {\"number\": \"" + number +
           "\", \"type\": " + std::to_string(type) + ", \"name\": \"" + name + "\"}";
}

// The file's text with the Received: time replaced by "<time>".
std::string without_time(std::string text)
{
    // The pattern stops at the line end, so the empty line and the text after the header are still
    // compared exactly.
    return std::regex_replace(text, std::regex("Received: [^\n]*"), "Received: <time>");
}

}   // namespace

TEST_F(Phonecalls, CallFileHasItsExactFormAndRunsTheEvent)
{
    copy_text(device_settings[0].number, sizeof device_settings[0].number, "358409999999");
    // A call file has no Description: line, unlike a received message.
    copy_text(device_settings[0].description, sizeof device_settings[0].description, "roof antenna");
    ASSERT_EQ(write_phonecall_file("358401234567", 145, "Alice"), 0);
    auto files = call_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex("LTE1\\.[A-Za-z0-9]{6}"))) << files[0];
    // The whole text is compared, so a changed order or an extra line fails as well. The type 145
    // is 91 in hexadecimal, which is the number shown in the From_TOA line.
    EXPECT_EQ(without_time(read_file(incoming + "/" + files[0])),
              "From: 358401234567\n"
              "From_TOA: 91 international, ISDN/telephone\n"
              "Name: Alice\n"
              "Subject: LTE1\n"
              "Modem: LTE1\n"
              "Number: 358409999999\n"
              "IMSI: 244070123456789\n"
              "IMEI: 356938035643809\n"
              "Call_type: missed\n"
              "Received: <time>\n"
              "\n"
              "CALL MISSED\n");
    // Without a copy directory the event gets two arguments, the word CALL and the path of the
    // file; a second event would add more lines here.
    EXPECT_EQ(read_file(dir + "/events"), "2\n[CALL]\n[" + incoming + "/" + files[0] + "]\n");
    EXPECT_NE(log_text().find("Wrote an incoming message file: " + incoming + "/" + files[0]),
              std::string::npos);
}

TEST_F(Phonecalls, LinesTheSettingsAndLanguageLeaveOut)
{
    // HEADER_KEY_COUNT stands for "no header switched off", so the first two cases depend on the
    // values alone: an empty name, and a modem error text stored where the IMSI should be. The
    // other two switch a header off by translating it to "-".
    struct {
        const char *name;
        const char *imsi;
        header_key left_out;
        const char *missing;
    } cases[] = {
        {"", "244070123456789", HEADER_KEY_COUNT, "Name:"},
        {"Bob", "+CME ERROR: 10", HEADER_KEY_COUNT, "IMSI:"},
        {"Bob", "244070123456789", HDR_SUBJECT, "Subject:"},
        {"Bob", "244070123456789", HDR_FROM_TOA, "From_TOA:"},
    };
    for (const auto &c : cases) {
        // Takes back the "-" of the case before; otherwise the switched-off headers would add up
        // from case to case.
        reset_language();
        if (c.left_out != HEADER_KEY_COUNT)
            copy_text(header_translations[c.left_out], TRANSLATION_SIZE, "-");
        copy_text(modem_link_state.imsi, sizeof modem_link_state.imsi, c.imsi);
        // The directory is emptied for each case so that the single file found afterwards is
        // surely the one just written.
        remove_tree(incoming);
        mkdir(incoming.c_str(), 0755);
        ASSERT_EQ(write_phonecall_file("358401234567", 145, c.name), 0);
        auto files = call_files();
        ASSERT_EQ(files.size(), 1u);
        std::string text = read_file(incoming + "/" + files[0]);
        EXPECT_EQ(text.find(c.missing), std::string::npos) << c.missing << "\n" << text;
        EXPECT_EQ(text.compare(0, 6, "From: "), 0) << text;
        EXPECT_NE(text.find("\nReceived: "), std::string::npos) << text;
    }
}

// Mode 1 puts the date before the modem name, mode 2 after it, and mode 0 leaves it out. The six
// random characters close the name in each mode, so calls of the same day do not collide.
TEST_F(Phonecalls, FileNameFollowsDateFilename)
{
    copy_text(global_settings.date_filename_format, sizeof global_settings.date_filename_format, "%Y-%m-%d");
    struct {
        int mode;
        const char *pattern;
    } cases[] = {
        {1, "\\d{4}-\\d{2}-\\d{2}\\.LTE1\\.[A-Za-z0-9]{6}"},
        {2, "LTE1\\.\\d{4}-\\d{2}-\\d{2}\\.[A-Za-z0-9]{6}"},
        {0, "LTE1\\.[A-Za-z0-9]{6}"},
    };
    for (const auto &c : cases) {
        global_settings.date_filename = c.mode;
        remove_tree(incoming);
        mkdir(incoming.c_str(), 0755);
        ASSERT_EQ(write_phonecall_file("358401234567", 129, ""), 0);
        auto files = call_files();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(std::regex_match(files[0], std::regex(c.pattern))) << c.mode << " " << files[0];
    }
}

TEST_F(Phonecalls, CopyForTheEventAndAFileThatCannotBeCreated)
{
    std::string copies = dir + "/copies";
    mkdir(copies.c_str(), 0755);
    copy_text(global_settings.incoming_copy, sizeof global_settings.incoming_copy, copies.c_str());
    // Makes the event name the copy instead of the file in incoming, which is what the search in
    // the recorded events relies on.
    global_settings.eventhandler_use_copy = 1;
    ASSERT_EQ(write_phonecall_file("358401234567", 145, ""), 0);
    auto copied = visible_names(copies);
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_NE(read_file(dir + "/events").find("[" + copies + "/" + copied[0] + "]"), std::string::npos);

    // A missing directory makes the creation fail. The function then returns 1 before it reaches
    // the preview, the copy and the event.
    copy_text(global_settings.incoming, sizeof global_settings.incoming, (dir + "/nowhere").c_str());
    EXPECT_EQ(write_phonecall_file("358407654321", 145, ""), 1);
    // The file it tried, and the system's own words for why.
    EXPECT_TRUE(std::regex_search(log_text(), std::regex("Could not create file " + dir +
                                                         "/nowhere/LTE1\\.[A-Za-z0-9]{6} for phonecall "
                                                         "from 358407654321: No such file or directory\n")))
        << log_text();
}

TEST_F(Phonecalls, EntriesAreWrittenThenDeletedByTheirOwnIndexes)
{
    start_modem(entry(2, "+358401111111", 145, "Alice") + ", " + entry(5, "0401234567", 129, ""));
    EXPECT_EQ(read_phonecall_entries(), 2) << log_text();
    auto files = call_files();
    ASSERT_EQ(files.size(), 2u);
    // The names end in random characters, so the order of the two files says nothing about the
    // entries; both texts are joined and searched together.
    std::string all = read_file(incoming + "/" + files[0]) + read_file(incoming + "/" + files[1]);
    EXPECT_NE(all.find("From: 358401111111\nFrom_TOA: 91 international, ISDN/telephone\nName: Alice\n"),
              std::string::npos)
        << all;
    // From_TOA is followed directly by Subject, which shows that an empty name leaves no Name
    // line. The type 129 is 81 in hexadecimal.
    EXPECT_NE(all.find("From: 0401234567\nFrom_TOA: 81 unknown, ISDN/telephone\nSubject: LTE1\n"),
              std::string::npos)
        << all;
    // Entries are deleted from the highest index down, each by the index in its own line and not
    // by its position in the list, which would have given 2 and 1.
    EXPECT_EQ(deletes(), (std::vector<std::string>{"AT+CPBW=5", "AT+CPBW=2"}));
    EXPECT_EQ(phonebook().find("358401111111"), std::string::npos);
    EXPECT_EQ(phonebook().find("0401234567"), std::string::npos);
    EXPECT_NE(log_text().find("2 phonecall entries processed"), std::string::npos);

    // The size was learned once; the next pass only reads.
    EXPECT_EQ(read_phonecall_entries(), 0);
    int range_asks = 0, reads = 0;
    for (const auto &c : sim.commands()) {
        range_asks += c == "AT+CPBR=?";
        reads += c == "AT+CPBR=1,20";
    }
    // The limit is kept in the process after the first pass, so two passes make two reads but only
    // one question for the range.
    EXPECT_EQ(range_asks, 1);
    EXPECT_EQ(reads, 2);
    EXPECT_NE(log_text().find("No phonecall entries"), std::string::npos);
}

TEST_F(Phonecalls, AnEntryWhoseFileFailsStaysInThePhonebook)
{
    start_modem(entry(3, "358401111111", 145, "Alice"));
    copy_text(global_settings.incoming, sizeof global_settings.incoming, (dir + "/nowhere").c_str());
    // The entry was parsed but not written, so the count of written entries is 0 and the pass ends
    // before the delete step. The call is not lost, it waits in the phonebook.
    EXPECT_EQ(read_phonecall_entries(), 0);
    EXPECT_TRUE(deletes().empty());
    EXPECT_NE(phonebook().find("358401111111"), std::string::npos);
    // Once files can be written again, the entry becomes a file and goes.
    copy_text(global_settings.incoming, sizeof global_settings.incoming, incoming.c_str());
    EXPECT_EQ(read_phonecall_entries(), 1);
    EXPECT_EQ(call_files().size(), 1u);
    EXPECT_EQ(deletes(), (std::vector<std::string>{"AT+CPBW=3"}));
}

TEST_F(Phonecalls, PurgeOrKeepInsteadOfSingleDeletes)
{
    start_modem("");
    ASSERT_TRUE(sim.ok("answer AT+XPURGE \\r\\nOK\\r\\n"));
    // "yes" selects the built-in purge command, "no" the single deletes, and a text that is
    // neither is sent as the purge command itself. With keep set the result is 0 although a file
    // was written, as nothing was removed.
    struct {
        const char *purge;
        int keep;
        int result;
        std::vector<std::string> commands;
    } cases[] = {
        {"yes", 0, 1, {"AT^SPBD=\"MC\""}},
        {"AT+XPURGE", 0, 1, {"AT+XPURGE"}},
        {"no", 0, 1, {"AT+CPBW=1"}},
        {"", 1, 0, {}},   // kept: the file is written, the phonebook is left as it is
    };
    for (const auto &c : cases) {
        // The simulated modem's purge command only answers: empty the phonebook here.
        char answer[100];
        put_command("AT+CPBW=1\r", answer, sizeof answer, "cpbw", "(OK)|(ERROR)");
        ASSERT_TRUE(sim.ok("missed_call 358401111111 145"));
        // Counted after the test's own AT+CPBW=1 above, so that the slice taken later holds only
        // what the handler sent in this pass.
        size_t before = deletes().size();
        copy_text(device_settings[0].phonecalls_purge, sizeof device_settings[0].phonecalls_purge, c.purge);
        device_settings[0].keep_messages = c.keep;
        EXPECT_EQ(read_phonecall_entries(), c.result) << c.purge;
        auto all = deletes();
        EXPECT_EQ(std::vector<std::string>(all.begin() + (long)before, all.end()), c.commands) << c.purge;
    }
    EXPECT_NE(phonebook().find("358401111111"), std::string::npos);
}

TEST_F(Phonecalls, ErrorsAndUnusableAnswersGiveTheCheckUp)
{
    start_modem(entry(1, "358401111111", 145, "TERROR"));
    // An error's letters in a phonebook name are no error.
    EXPECT_EQ(read_phonecall_entries(), 1) << log_text();

    // Three failed selections give the check up for the life of the process.
    ASSERT_TRUE(sim.fault("error match=^AT\\+CPBS times=0"));
    EXPECT_EQ(read_phonecall_entries(), 0);
    EXPECT_EQ(read_phonecall_entries(), 0);
    EXPECT_EQ(read_phonecall_entries(), -1);
    EXPECT_NE(log_text().find("Ignoring phonecalls, too many errors"), std::string::npos);
    ASSERT_TRUE(sim.clear_faults());
    size_t commands = sim.commands().size();
    EXPECT_EQ(read_phonecall_entries(), -1);
    EXPECT_EQ(sim.commands().size(), commands);   // not even asked any more

    // A range without an upper end gives up at once and for good.
    phonecalls_reset();
    // The limit is taken from the number after a minus sign, as in (1-20). This answer has none,
    // so the limit stays 0 and the error count is set straight to its maximum, which makes the
    // next call return -1 too.
    ASSERT_TRUE(sim.ok("answer AT+CPBR=? \\r\\n+CPBR: (20),40,16\\r\\n\\r\\nOK\\r\\n"));
    EXPECT_EQ(read_phonecall_entries(), -1);
    EXPECT_NE(log_text().find("Ignoring phonecalls, cannot resolve maximum index value"), std::string::npos);
    EXPECT_EQ(read_phonecall_entries(), -1);
}

TEST_F(Phonecalls, UnparsableEntriesStopThePassBeforeAnyDelete)
{
    // The real entry is never read, as each case scripts the answer to AT+CPBR=1,20. The simulator
    // only has to report its size of 20 so that exactly this command is sent.
    start_modem(entry(1, "358401111111", 145, "Alice"));
    struct {
        const char *answer;
        int result;
    } cases[] = {
        {"\\r\\n+CPBR: 1,\"358401111111\"\\r\\n\\r\\nOK\\r\\n", -2},         // no type, no name
        {"\\r\\n+CPBR: 1,358401111111,145,\"A\"\\r\\n\\r\\nOK\\r\\n", -2},   // no quotes
        {"\\r\\n+CPBR: 1,\"1\",145,\""
         "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
         "\"\\r\\n\\r\\nOK\\r\\n",
         -2},   // a name of 102
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(sim.ok(std::string("answer AT+CPBR=1,20 ") + c.answer));
        // A parse failure returns -2 without raising the error count. If it did count, the third
        // case would find the check close to being given up and later passes would return -1.
        EXPECT_EQ(read_phonecall_entries(), c.result) << c.answer;
    }
    EXPECT_NE(log_text().find("Syntax error while handling phonecall data"), std::string::npos);
    EXPECT_TRUE(deletes().empty());
    EXPECT_TRUE(call_files().empty());
}

// The control character becomes a blank, so the text after it remains part of the name. Were it
// taken as a line break, a caller's name could add a header of its own to the file.
TEST_F(Phonecalls, ControlCharactersOfANameStayOnItsLine)
{
    start_modem(entry(1, "358401111111", 145, "Eve\\u0007X-Injected: 1"));
    EXPECT_EQ(read_phonecall_entries(), 1) << log_text();
    auto files = call_files();
    ASSERT_EQ(files.size(), 1u);
    std::string text = read_file(incoming + "/" + files[0]);
    EXPECT_NE(text.find("\nName: Eve X-Injected: 1\n"), std::string::npos) << text;
}

TEST_F(Phonecalls, ABookLargerThanOneAnswerGivesEachCallOnceAndDeletesItByItsIndex)
{
    // The book must be larger than the 80 calls, since the learned limit is also the last index
    // that is read.
    start_modem("", 100);
    // Purging after the first answer would take the entries not read yet.
    for (const char *purge : {"", "yes"}) {
        SCOPED_TRACE(purge);
        remove_tree(incoming);
        mkdir(incoming.c_str(), 0755);
        size_t before = deletes().size();
        // 80 entries of about 45 bytes: more than one answer holds.
        char call[64];
        // About 80 times 45 bytes is 3600, while the answer buffer holds 2048. The first pass can
        // take only the whole entries at the front; it deletes those, and the next pass reads the
        // rest.
        for (int i = 1; i <= 80; i++) {
            snprintf(call, sizeof call, "missed_call 35840000%04d 145 Caller-number-%i", i, i);
            ASSERT_TRUE(sim.ok(call));
        }
        copy_text(device_settings[0].phonecalls_purge, sizeof device_settings[0].phonecalls_purge, purge);
        int total = 0;
        // More passes than the entries need: those that find an empty book return 0 and leave the
        // total at 80, while an entry handled twice would push it higher.
        for (int pass = 0; pass < 4; pass++)
            total += read_phonecall_entries();
        EXPECT_EQ(total, 80) << log_text();
        auto by_caller = callers();
        EXPECT_EQ(by_caller.size(), 80u);
        for (const auto &c : by_caller)
            EXPECT_EQ(c.second, 1) << c.first;
        // Each entry deleted by its own index, once (or by the one purge at the end).
        auto all = deletes();
        std::map<std::string, int> deleted;
        for (auto d = all.begin() + (long)before; d != all.end(); ++d)
            deleted[*d]++;
        for (const auto &d : deleted)
            EXPECT_EQ(d.second, 1) << d.first;
        // With purging on, the first pass still deletes one by one because its answer was cut.
        // Only the pass that sees the end of the book may purge, hence exactly one purge command.
        if (purge[0])
            EXPECT_EQ(deleted.count("AT^SPBD=\"MC\""), 1u);
        else
            EXPECT_EQ(deleted.size(), 80u);
        EXPECT_EQ(phonebook().find("3584000000"), std::string::npos);
        EXPECT_EQ(log_text().find("Fatal error"), std::string::npos) << log_text();
    }
}

TEST_F(Phonecalls, WrittenCallsWaitingForTheirDeleteAreOnlyDeletedAfterARestart)
{
    start_modem(entry(1, "358401111111", 145, "Alice") + ", " + entry(2, "358402222222", 129, ""));
    // Entry 2 goes but the modem answers ERROR; entry 1 stays with ERROR.
    ASSERT_TRUE(sim.fault("error match=^AT\\+CPBW=2"));
    ASSERT_TRUE(sim.ok("answer AT+CPBW=1 \\r\\nERROR\\r\\n"));
    // Both deletes answer ERROR, yet the result is 2, as it counts written entries and not
    // successful deletes. Two errors stay below the limit, so the pass runs to its end, but the
    // records of both calls are kept.
    EXPECT_EQ(read_phonecall_entries(), 2);
    ASSERT_TRUE(sim.ok("answer AT+CPBW=1"));
    // Entry 1 is still there (its delete really failed); entry 2 went.
    EXPECT_NE(phonebook().find("358401111111"), std::string::npos);
    EXPECT_EQ(phonebook().find("358402222222"), std::string::npos);

    // A read without an answer tells nothing of what is still there.
    ASSERT_TRUE(sim.fault("silence match=^AT\\+CPBR=1,"));
    // The records are forgotten only when the modem confirmed an empty list with OK. Silence
    // returns 0 as well but must leave them, or the next pass would write the first call a second
    // time.
    EXPECT_EQ(read_phonecall_entries(), 0);
    phonecalls_reset();   // a new handler process
    // The reset clears the counters but not the record of written calls. The remaining entry is
    // found there by index and line, counts as written without a new file, and is deleted, so each
    // caller still has one file.
    EXPECT_EQ(read_phonecall_entries(), 1) << log_text();
    EXPECT_EQ(callers(), (std::map<std::string, int>{{"358401111111", 1}, {"358402222222", 1}}));
    EXPECT_EQ(deletes().back(), "AT+CPBW=1");

    // The same caller again in the same place is a new call: a record of a
    // deleted entry must not hide it.
    ASSERT_TRUE(sim.ok("missed_call 358402222222 129"));
    // Two calls are needed so that one of them lands at index 2 again, with the same line as the
    // entry deleted earlier. Both must give files, which makes three for this caller.
    ASSERT_TRUE(sim.ok("missed_call 358402222222 129"));
    EXPECT_EQ(read_phonecall_entries(), 2) << log_text();
    EXPECT_EQ(callers(), (std::map<std::string, int>{{"358401111111", 1}, {"358402222222", 3}}));
}
