// The concatenation storage through the writer of received files, against a
// real spool directory: parts wait as lines of "LTE1-concatenated" and a
// whole set becomes one file.
#include "spooler/receive/concat_storage.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "foundation/sys.h"
#include "spooler/receive/concatenation_purge.h"
#include "spooler/receive/receive_spool_test_support.h"
#include "spooler/receive/received_file.h"
#include "support/deliver_pdu.h"
#include "support/dir_list.h"

namespace {

// Part `part` of `parts` with the text and the reference (16-bit when wide).
std::string part_pdu(int reference, int parts, int part, const std::string &text,
                     const std::string &sender = "358401234567", bool wide = false, bool ucs2 = false)
{
    // The PDU gets its concatenation element from concat_udh, so reference, part count and part
    // number reach the writer only through the encoded header, as they would from a modem.
    deliver_spec spec;
    spec.sender = sender;
    spec.udh = concat_udh(reference, parts, part, wide);
    spec.text = text;
    spec.ucs2 = ucs2;
    return deliver_pdu(spec);
}

// Feeds PDUs to write_incoming_file and reduces each outcome to one letter, so a test can state a
// sequence such as "pppf" and compare it in one go. The paths of written files gather in files,
// which bodies() reads back. The storage file itself is checked apart, through storage_lines() and
// exists(storage).
class ConcatStorage : public ReceiveSpoolTest {
protected:
    // Hands one PDU to the writer: 'p' part stored, 'f' file written, '-' neither.
    char arrive(const std::string &pdu)
    {
        char name[RECEIVED_NAME_SIZE];
        // Starts at a value that means no outcome, so 'p' is returned only when the writer itself
        // has set part to 1.
        int part = -1;
        write_incoming_file("", pdu.c_str(), name, &part, 0);
        // A stored part must not name a file as well. If it does, '?' comes back, which no
        // expected sequence contains, so the comparison fails.
        if (part == 1)
            return name[0] ? '?' : 'p';
        if (name[0])
            files.push_back(name);
        return name[0] ? 'f' : '-';
    }

    std::string arrivals(const std::vector<std::string> &pdus)
    {
        std::string outcome;
        for (const std::string &pdu : pdus)
            outcome += arrive(pdu);
        return outcome;
    }

    std::vector<std::string> bodies() const
    {
        std::vector<std::string> texts;
        for (const std::string &name : files)
            texts.push_back(body(read_file(name)));
        // Sorted, so that expected texts can be listed without regard to the order in which the
        // files were written.
        std::sort(texts.begin(), texts.end());
        return texts;
    }

    // Paths of the files written so far, in order of arrival. It keeps growing within a test: one
    // that runs several cases and reads files[0] or counts entries has to clear it in between.
    std::vector<std::string> files;
};

TEST_F(ConcatStorage, PartsWaitAsLinesAndTheLastOneWritesTheWholeMessage)
{
    struct {
        const char *what;
        bool wide;
        int reference;
        const char *prefix_of_part_2;
    } cases[] = {
        {"8-bit reference", false, 0x2A, "05 00 03 2A 02 02 "},
        {"16-bit reference", true, 0x1234, "06 08 04 12 34 02 02 "},
    };
    global_settings.store_received_pdu = 3;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clear_log();
        files.clear();
        std::string one = part_pdu(c.reference, 2, 1, "First part ", "358401234567", c.wide),
                    two = part_pdu(c.reference, 2, 2, "and the second.", "358401234567", c.wide);
        // Part 2 comes first on purpose: the text and the PDU lines checked below must follow the
        // part numbers, not the order of arrival.
        EXPECT_EQ(arrive(two), 'p');
        EXPECT_EQ(storage_lines(), std::vector<std::string>{c.prefix_of_part_2 + two});
        EXPECT_EQ(arrive(one), 'f');
        // The set's lines were the only ones, and a storage left without lines is removed rather
        // than kept as an empty file.
        EXPECT_FALSE(exists(storage));
        ASSERT_EQ(files.size(), 1u);
        std::string file = read_file(files[0]);
        EXPECT_EQ(body(file), "First part and the second.");
        EXPECT_NE(file.find("\nPDU: " + one + "\nPDU: " + two + "\n"), std::string::npos) << file;
        // The header of these parts held nothing but the concatenation element, so once that is
        // dropped there is no header left to report.
        EXPECT_EQ(file.find("UDH-DATA:"), std::string::npos) << file;
        // "First part " has 11 characters and "and the second." has 15, so the length is that of
        // the combined text, 26.
        EXPECT_NE(file.find("\nLength: 26\n"), std::string::npos) << file;
        EXPECT_NE(log_text().find("SMS received (part 2/2), From: 358401234567"), std::string::npos);
        // The line of the part that came last names it.
        EXPECT_NE(log_text().find("SMS received (part 1/2), From: 358401234567"), std::string::npos);
        EXPECT_EQ(visible_names(incoming).size(), 1u);
        // The next case again expects exactly one visible file in the incoming directory, so this
        // one has to go first.
        sys_unlink_quietly(files[0].c_str());
    }
}

TEST_F(ConcatStorage, OnlyPartsOfTheSameSetAreCombined)
{
    // Part 1 of the set that the second arrival completes, and what must stay apart.
    struct {
        // Each entry differs from part 2 of 2, reference 12 (hexadecimal), in one property of the
        // set. For the 16-bit case, 1234 begins with the octet 12, so comparing only one octet of
        // the reference would wrongly match.
        const char *what;
        std::string other;
    } cases[] = {
        {"another sender", part_pdu(0x12, 2, 1, "Wrong ", "358409999999")},
        {"a 16-bit reference with the same first octet",
         part_pdu(0x1234, 2, 1, "Wrong ", "358401234567", true)},
        {"another part count", part_pdu(0x12, 3, 1, "Wrong ")},
        {"another reference", part_pdu(0x13, 2, 1, "Wrong ")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        files.clear();
        // Leftovers would spoil the count: the same "end." PDU is not stored twice, so a second
        // round on the old file would end with three lines instead of two.
        sys_unlink_quietly(storage.c_str());
        EXPECT_EQ(arrive(c.other), 'p');
        // With a match this arrival would complete a set of two and give 'f'. A 'p' together with
        // two stored lines shows that both parts still wait.
        EXPECT_EQ(arrive(part_pdu(0x12, 2, 2, "end.")), 'p');
        EXPECT_EQ(storage_lines().size(), 2u);
    }
}

TEST_F(ConcatStorage, StoredLinesAreMatchedByTheirDecodedSenderWhateverTheirSmscField)
{
    deliver_spec spec;
    // An empty service-centre field makes the PDU shorter at its start, so the sender sits at
    // another offset than in the second part. Comparing raw text at a fixed position would fail to
    // join the two.
    spec.smsc = "";   // "00": no service-centre address in this part
    spec.udh = concat_udh(0x21, 2, 1);
    spec.text = "No SMSC ";
    EXPECT_EQ(arrive(deliver_pdu(spec)), 'p');
    EXPECT_EQ(arrive(part_pdu(0x21, 2, 2, "here.")), 'f');
    EXPECT_EQ(bodies(), std::vector<std::string>{"No SMSC here."});
    EXPECT_FALSE(exists(storage));
}

TEST_F(ConcatStorage, APartThatArrivesTwiceIsKeptOnceAndNeverStandsInForAMissingOne)
{
    std::string one = part_pdu(0x33, 3, 1, "One "), two = part_pdu(0x33, 3, 2, "two "),
                three = part_pdu(0x33, 3, 3, "three.");
    // A repeated PDU still reports 'p', since the part is in the storage, but adds no line. Four
    // arrivals for a set of three must not count as whole: completeness depends on the part
    // numbers present, and number 3 is missing.
    EXPECT_EQ(arrivals({one, one, two, two}), "pppp");
    EXPECT_EQ(storage_lines().size(), 2u);
    EXPECT_TRUE(files.empty());
    EXPECT_NE(log_text().find("Part 1/3 from 358401234567 is in the concatenation storage already"),
              std::string::npos);
    EXPECT_EQ(arrive(three), 'f');
    EXPECT_EQ(bodies(), std::vector<std::string>{"One two three."});
    EXPECT_FALSE(exists(storage));
}

TEST_F(ConcatStorage, LinesItCannotReadStayAsTheyWere)
{
    const std::string foreign = "a line of someone else";
    // The prefix claims to be part 1 of 2 with reference 44, just what the arriving part 2 needs,
    // but the PDU is cut short and does not decode. It must not stand in for part 1, so the first
    // arrival below has to give 'p'.
    const std::string undecodable = "05 00 03 44 02 01 0791534850020200440C91";
    write_file(storage, foreign + "\n" + undecodable + "\n");
    EXPECT_EQ(arrivals({part_pdu(0x44, 2, 2, "B"), part_pdu(0x44, 2, 1, "A")}), "pf");
    EXPECT_EQ(bodies(), std::vector<std::string>{"AB"});
    // Completing the set takes only its own lines. Both unreadable ones come back unchanged and in
    // order, and so the storage file stays.
    EXPECT_EQ(storage_lines(), (std::vector<std::string>{foreign, undecodable}));
}

TEST_F(ConcatStorage, MarksLeftByAKillAreSettledByTheNextArrival)
{
    // The stored line that the marks below refer to. A mark repeats the whole line after its tab,
    // so the text must agree exactly for the line to be found.
    std::string waiting = "05 00 03 46 02 01 " + part_pdu(0x46, 2, 1, "Waiting"),
                written = incoming + "/LTE1.Ab12Cd", missing = incoming + "/LTE1.Zz98Yy";
    // Only this file exists. Whether a mark's file is there decides if its lines have already been
    // delivered and go, or still have to wait.
    write_file(written, "From: 358401234567\n\nWaiting");
    struct {
        const char *what;
        std::string mark;
        bool stays;
    } cases[] = {
        {"its file was written", "+ " + written + "\t" + waiting, false},
        {"its file was never made", "+ " + missing + "\t" + waiting, true},
        {"the mark was torn before its tab", "+ " + incoming, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(storage, waiting + "\n" + c.mark + "\n");
        std::string other = part_pdu(0x47, 2, 1, "Other");
        // An unrelated part is enough to settle the marks. In all three cases the mark itself is
        // gone afterwards, and only the waiting line's fate differs.
        EXPECT_EQ(arrive(other), 'p');
        std::vector<std::string> expected;
        if (c.stays)
            expected.push_back(waiting);
        expected.push_back("05 00 03 47 02 01 " + other);
        EXPECT_EQ(storage_lines(), expected);
    }
}

TEST_F(ConcatStorage, UnicodeAndShiftedPartsAreConvertedAsOneText)
{
    global_settings.incoming_utf8 = 1;
    global_settings.decode_unicode_text = 1;
    EXPECT_EQ(arrivals({part_pdu(0x50, 2, 2, "вет", "358401234567", false, true),
                        part_pdu(0x50, 2, 1, "При", "358401234567", false, true)}),
              "pf");
    EXPECT_EQ(bodies(), std::vector<std::string>{"Привет"});
    std::string file = read_file(files[0]);
    EXPECT_NE(file.find("Alphabet: UTF-8\n"), std::string::npos) << file;
    // The length counts bytes of the converted text: six Cyrillic letters at two bytes each in
    // UTF-8 give 12.
    EXPECT_NE(file.find("Length: 12\n"), std::string::npos) << file;

    // Only part 1 carries the Turkish locking shift: both go through the shift tables.
    global_settings.incoming_utf8 = 0;
    files.clear();
    deliver_spec first;
    // Two elements in one header: five octets of concatenation (part 1 of 2, reference 51), then
    // three octets of locking shift. Taking out the first leaves 8 - 5 = 3 octets, hence the
    // leading 03 in the UDH-DATA line expected below.
    first.udh = {0x00, 0x03, 0x51, 0x02, 0x01, 0x25, 0x01, 0x01};
    first.text = "Mer";
    EXPECT_EQ(arrivals({deliver_pdu(first), part_pdu(0x51, 2, 2, "haba")}), "pf");
    file = read_file(files[0]);
    EXPECT_EQ(body(file), "Merhaba");
    EXPECT_NE(file.find("Alphabet: UTF-8\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\nLanguage: Turkish (1)\n"), std::string::npos) << file;
    // The locking shift stays in the UDH; only the concatenation element goes.
    EXPECT_NE(file.find("\nUDH-DATA: 03 25 01 01\n"), std::string::npos) << file;
}

TEST_F(ConcatStorage, WithCombiningOffOrOnePartEachPartIsAFileOfItsOwn)
{
    global_settings.internal_combine = 0;
    EXPECT_EQ(arrivals({part_pdu(0x60, 2, 1, "A"), part_pdu(0x60, 2, 2, "B")}), "ff");
    EXPECT_EQ(bodies(), (std::vector<std::string>{"A", "B"}));
    // Without combining, the concatenation element stays in the file's header line, so whoever
    // reads the files can still tell which parts belong together.
    EXPECT_NE(read_file(files[0]).find("\nUDH-DATA: 05 00 03 60 02 01\n"), std::string::npos);
    EXPECT_NE(log_text().find("SMS received, From: 358401234567"), std::string::npos);
    global_settings.internal_combine = 1;
    files.clear();
    // A set of one part is whole on arrival, so it is written at once and the storage is never
    // created.
    EXPECT_EQ(arrive(part_pdu(0x61, 1, 1, "Alone")), 'f');
    EXPECT_FALSE(exists(storage));
}

TEST_F(ConcatStorage, APartThatCannotBeStoredIsNeitherStoredNorWritten)
{
    // The saved directory is gone: the storage cannot be written.
    copy_text(global_settings.saved, PATH_TEXT, (dir + "/missing").c_str());
    // A failed store must not look like success: '-' means that part was not set to 1 and no file
    // name was given either.
    EXPECT_EQ(arrive(part_pdu(0x70, 2, 1, "A")), '-');
    EXPECT_NE(log_text().find("Cannot open file " + dir +
                              "/missing/LTE1-concatenated: No such file or directory\n"),
              std::string::npos)
        << log_text();
    EXPECT_TRUE(files.empty());
}

TEST_F(ConcatStorage, APlantedStorageIsSetAsideAndAFreshOneTakesThePart)
{
    std::string secret = dir + "/secret", aside = incoming + "/.LTE1-concatenated.refused";
    // The line has the prefix of a part, so if the link were followed, it would turn up among the
    // stored lines checked below.
    write_file(secret, "05 00 03 01 02 01 0791534850020200040C91537410325476000062215201005003C1A01A\n");
    chmod(secret.c_str(), 0600);
    struct {
        const char *what;
        // Lambdas without captures convert to this plain function pointer. Each returns the result
        // of its system call, so 0 means that the object was made.
        int (*plant)(const std::string &secret, const std::string &storage);
        const char *why;
    } cases[] = {
        {"a link to a file of root's", [](const std::string &s, const std::string &p) { return symlink(s.c_str(), p.c_str()); },
         "Too many levels of symbolic links"},
        {"a link to /dev/zero", [](const std::string &, const std::string &p) { return symlink("/dev/zero", p.c_str()); },
         "Too many levels of symbolic links"},
        {"a FIFO", [](const std::string &, const std::string &p) { return mkfifo(p.c_str(), 0666); },
         "not a regular file"},
        {"a directory", [](const std::string &, const std::string &p) { return mkdir(p.c_str(), 0755); },
         "not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        clear_log();
        // The previous case leaves a regular storage file behind, and symlink, mkfifo and mkdir
        // all fail when the name is taken.
        sys_unlink_quietly(storage.c_str());
        ASSERT_EQ(c.plant(secret, storage), 0);
        std::string pdu = part_pdu(0x72, 2, 1, "A");
        EXPECT_EQ(arrive(pdu), 'p');
        EXPECT_NE(log_text().find("Concatenation storage refused, set aside as " + aside + ": "),
                  std::string::npos)
            << log_text();
        EXPECT_NE(log_text().find(c.why), std::string::npos) << log_text();
        EXPECT_EQ(storage_lines(), std::vector<std::string>{"05 00 03 72 02 01 " + pdu});
        struct stat sb;
        // lstat looks at the name itself. With stat, a link to the regular file would pass the
        // check that follows.
        ASSERT_EQ(lstat(storage.c_str(), &sb), 0);
        EXPECT_TRUE(S_ISREG(sb.st_mode));
        // Once aside, the next part does not look at it again.
        clear_log();
        EXPECT_EQ(arrive(part_pdu(0x73, 2, 1, "B")), 'p');
        EXPECT_EQ(log_text().find("refused"), std::string::npos) << log_text();
        EXPECT_EQ(storage_lines().size(), 2u);
        // The object set aside is a directory in one case and not in the others. rmdir removes the
        // former and unlink the latter, and the call that does not fit simply fails, leaving the
        // name free for the next case.
        rmdir(aside.c_str());
        sys_unlink_quietly(aside.c_str());
    }
}

TEST_F(ConcatStorage, ADifferentPartWithTheSameNumberIsKeptAndWrittenOutByThePurge)
{
    // Two messages from one sender, both part 1 of 3 with reference 5C.
    std::string first = part_pdu(0x5C, 3, 1, "First "), other = part_pdu(0x5C, 3, 1, "Other ");
    // Both PDUs claim part 1 of 3, but only an identical PDU counts as a repeat. So the second is
    // kept as a line of its own, while the third arrival adds nothing.
    EXPECT_EQ(arrivals({first, other, first}), "ppp");
    EXPECT_EQ(storage_lines(), (std::vector<std::string>{"05 00 03 5C 03 01 " + first,
                                                         "05 00 03 5C 03 01 " + other}));
    EXPECT_EQ(arrivals({part_pdu(0x5C, 3, 2, "second "), part_pdu(0x5C, 3, 3, "third.")}), "pf");
    // The first line of each number makes the message; the other waits.
    EXPECT_EQ(bodies(), std::vector<std::string>{"First second third."});
    EXPECT_EQ(storage_lines(), std::vector<std::string>{"05 00 03 5C 03 01 " + other});
    global_settings.ic_purge_hours = 0;
    // The part was stored only moments ago, so a limit of one minute can expire it only if its age
    // comes from the time stamp in the PDU, not from its arrival.
    global_settings.ic_purge_minutes = 1;
    purge_concatenation_storage();
    EXPECT_FALSE(exists(storage));
    std::vector<std::string> names = visible_names(incoming);
    ASSERT_EQ(names.size(), 2u);
    // Two files are visible now, the combined message and the one from the purge. The listing has
    // no set order to rely on, so the one that is not files[0] is taken.
    std::string written = read_file(incoming + "/" + (incoming + "/" + names[0] == files[0] ? names[1] : names[0]));
    EXPECT_EQ(body(written), "Other ");
    EXPECT_NE(written.find("\nIncomplete: yes\n"), std::string::npos) << written;
}

TEST_F(ConcatStorage, PastItsBoundTheOldestPartsGoAsExpiredOnes)
{
    global_settings.ic_max_parts = 3;
    for (int purge_read : {1, 0}) {
        SCOPED_TRACE(purge_read ? "written out" : "dropped");
        global_settings.ic_purge_read = purge_read;
        clear_log();
        std::vector<std::string> pdus;
        // Five different references, each with part 1 of 2, so no set can complete and only the
        // bound removes lines.
        for (int i = 0; i < 5; i++)
            pdus.push_back(part_pdu(0x80 + i, 2, 1, "Waiting " + std::to_string(i)));
        EXPECT_EQ(arrivals(pdus), "ppppp");
        std::vector<std::string> expected;
        // With a bound of 3, the fourth arrival pushes out part 0 and the fifth part 1, which
        // leaves 2 to 4. The sender is left empty here because the prefix does not contain it.
        for (int i = 2; i < 5; i++)
            expected.push_back(concat_part_prefix({1, 0x80 + i, 2, 1, ""}) + pdus[i]);
        EXPECT_EQ(storage_lines(), expected);
        EXPECT_NE(log_text().find("The concatenation storage holds 4 parts, the oldest 1 go as expired ones"),
                  std::string::npos)
            << log_text();
        std::vector<std::string> texts;
        for (const std::string &name : visible_names(incoming))
            if (name != "LTE1-concatenated") {
                texts.push_back(body(read_file(incoming + "/" + name)));
                sys_unlink_quietly((incoming + "/" + name).c_str());
            }
        std::sort(texts.begin(), texts.end());
        EXPECT_EQ(texts, purge_read ? (std::vector<std::string>{"Waiting 0", "Waiting 1"})
                                    : std::vector<std::string>{});
        sys_unlink_quietly(storage.c_str());
    }
}

TEST_F(ConcatStorage, TwoProcessesOnOneStorageLoseNoPart)
{
    const int each = 60;
    pid_t children[2];
    for (int c = 0; c < 2; c++) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            for (int i = 0; i < each; i++) {
                char name[RECEIVED_NAME_SIZE];
                int part = 0;
                // Both children use references 0 to 59, each with part 1 of 2, so nothing
                // completes. The different senders keep equal references apart.
                std::string pdu = part_pdu(i, 2, 1, "Part", c ? "358401111111" : "358402222222");
                write_incoming_file("", pdu.c_str(), name, &part, 0);
                if (part != 1)
                    _exit(1);
            }
            // _exit ends the child at once, so it does not go on into the rest of the test or the
            // fixture's clean-up, which belong to the parent.
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // All 2 * 60 = 120 lines must be there. If one process rewrote the file from a copy read
    // before the other's append, the count would fall short.
    EXPECT_EQ(storage_lines().size(), 2u * each);
}
TEST_F(ConcatStorage, TheSavedDirectoryHoldsTheStorageWhenSet)
{
    std::string saved = dir + "/saved";
    mkdir(saved.c_str(), 0755);
    copy_text(global_settings.saved, PATH_TEXT, saved.c_str());
    EXPECT_EQ(arrive(part_pdu(0x71, 2, 1, "A")), 'p');
    EXPECT_TRUE(exists(saved + "/LTE1-concatenated"));
    EXPECT_TRUE(visible_names(incoming).empty());
}

}   // namespace
