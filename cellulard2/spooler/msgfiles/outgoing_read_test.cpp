/*
 * Checks the readers of an outgoing message file by writing small files into a temporary directory
 * and comparing what comes back with tables of expected values. The fixture's helpers write one
 * file, read its header and then its body as text or hex data, sharing one header record and one
 * macro list. The header read has to come first, since it fills the macros and may take a
 * byte-order mark out of the file. Later tests cover refused includes, paths that are not regular
 * files, and reading header and body from one snapshot in memory.
 */
#include "spooler/msgfiles/outgoing_read.h"

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/wait.h>
#include <functional>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "foundation/log.h"
#include "foundation/sys.h"
#include "spooler/msgfiles/msgfiles_test_util.h"

// The record's fields by name, as text, so that one table covers them all.
static std::string field(const outgoing_header &h, const std::string &name)
{
    // Text fields return at once; what falls through is looked up among the numbers below and
    // returned as decimal text, so a table row can expect "-1" or "358401234567" in the same
    // column.
    if (name == "to")
        return h.to;
    if (name == "from")
        return h.from;
    if (name == "smsc")
        return h.smsc;
    if (name == "queue_name")
        return h.queue_name;
    if (name == "udh_data")
        return h.udh_data;
    const struct {
        const char *name;
        int value;
    } ints[] = {
        {"alphabet", h.alphabet},
        {"with_udh", h.with_udh},
        {"flash", h.flash},
        {"report", h.report},
        {"autosplit", h.autosplit},
        {"validity", h.validity},
        {"voicecall", h.voicecall},
        {"hex", h.hex},
        {"replace_msg", h.replace_msg},
        {"system_message", h.system_message},
        {"to_toa", h.to_toa},
        {"retries", h.retries},
        {"message_reference", h.message_reference},
        {"reject_duplicates", h.reject_duplicates},
        {"reply_path", h.reply_path},
        {"text_is_pdu", h.text_is_pdu},
        {"message_class", h.message_class},
        {"dcs", h.dcs},
        {"ping", h.ping},
        {"language", h.language},
        {"language_ext", h.language_ext},
    };
    for (const auto &i : ints)
        if (name == i.name)
            return std::to_string(i.value);
    // Without this failure a misspelt field name would give an empty text and quietly match a row
    // that expects "".
    ADD_FAILURE() << "no field " << name;
    return "";
}

// The header starts zeroed for each test but is kept between the reads of one test, so values of
// an earlier read are there for the next one to clear. The macro list starts with undefined
// content and may be looked at only after a read that was given it.
class OutgoingRead : public temp_dir_test {
protected:
    outgoing_header header{};
    char macros[MACRO_LIST_SIZE];
    std::string read_header(const std::string &content, bool with_macros = false)
    {
        std::string p = path("msg");
        write_file(p, content);
        // A level-0 read leaves this field as it finds it. Without the reset the row "Replace: 8",
        // which follows "Replace: 7" and expects 0, would still see the 7.
        header.replace_msg = 0;
        read_outgoing_header(p.c_str(), 0, &header, with_macros ? macros : nullptr);
        return p;
    }
    // Returns the body as the text reader leaves it, after a header read of the same file. The
    // header stays in the fixture, so a test can check include_error or from after this call.
    std::string body(const std::string &content, int convert = 0, bool with_macros = false)
    {
        std::string p = read_header(content, with_macros);
        static char text[BODY_BUFFER_SIZE];
        // Starts at an impossible value, so the level-0 read itself has to set the length. Left at
        // -1, the cast below would ask for a huge string and throw.
        int length = -1;
        read_message_body(p.c_str(), 0, convert, text, &length, with_macros ? macros : nullptr, nullptr);
        return std::string(text, (size_t)length);
    }
    // Decodes the body as hex data and hands back the bytes, with the error text on request. The
    // macro list is passed on both reads, because macros are replaced before the digits are
    // decoded.
    std::string hex(const std::string &content, std::string *error = nullptr)
    {
        std::string p = read_header(content, true);
        static char data[BODY_BUFFER_SIZE];
        // The marker shows whether the reader writes the text on success too: a good body must
        // leave it empty, not "unset".
        char error_text[1024] = "unset";
        int length = -1;
        read_hex_body(p.c_str(), 0, data, &length, macros, error_text);
        if (error)
            *error = error_text;
        return std::string(data, (size_t)length);
    }
};

TEST_F(OutgoingRead, UnsetValues)
{
    // The first line is empty, so the header ends before any name is seen and each field shows its
    // value for "not given".
    read_header("\nbody");
    const char *expected[][2] = {
        {"to", ""},
        {"alphabet", "0"},
        {"with_udh", "-1"},
        {"report", "-1"},
        {"autosplit", "-1"},
        {"validity", "-1"},
        {"to_toa", "-1"},
        {"retries", "-1"},
        {"reply_path", "-1"},
        {"message_class", "-1"},
        {"dcs", "-1"},
        {"language", "-2"},
        {"language_ext", "-2"},
        {"flash", "0"},
        {"hex", "0"},
        {"message_reference", "0"},
        {"system_message", "0"},
    };
    for (const auto &e : expected)
        EXPECT_EQ(field(header, e[0]), e[1]) << e[0];
    // A file without an Alphabet: line takes the configured alphabet, so the 0 expected above is a
    // setting and not a fixed value.
    global_settings.alphabet = 3;
    read_header("To: 1\n\nx");
    EXPECT_EQ(header.alphabet, 3);
}

TEST_F(OutgoingRead, EveryHeader)
{
    // One row is the header lines, the field to look at and its expected text. Destinations lose a
    // leading + or 00 and the blanks and dashes, then stop at the first character that does not
    // belong: "+44 (20) 7946" ends at the bracket and gives 44. Values that do not fit with their
    // NUL are ignored whole, not cut: 100 digits for to[100] leave the earlier 111 in place. Where
    // two lines set the same field the later one wins, so "Binary: no" after UCS2 gives 0, but
    // before it leaves 2.
    struct row {
        std::string lines;
        const char *field, *expected;
    } rows[] = {
        // Destinations
        {"To: +358 40 123 4567", "to", "358401234567"},
        {"To: 00358 40-123-4567", "to", "358401234567"},
        {"To:358401", "to", "358401"},
        {"To: s12345", "to", "s12345"},
        {"To: s", "to", ""},
        {"To: 123abc456", "to", "123"},
        {"To: +44 (20) 7946", "to", "44"},
        {"To: *100#", "to", "*100#"},
        {"To: 111\nTo: " + std::string(100, '2'), "to", "111"},   // too long: ignored
        {"To: 1\n To: 2", "to", "1"},                             // leading blank: not a header
        {"To: 1\nto: 2", "to", "1"},
        {"To: 1\r\nTo:\t22 \r", "to", "22"},
        {"To_TOA: International", "to_toa", "1"},
        {"To_TOA: unknown", "to_toa", "0"},
        {"To_TOA: NATIONAL", "to_toa", "2"},
        {"To_TOA: local", "to_toa", "-2"},
        {"From: Shop  ", "from", "Shop"},
        {"SMSC: +358 40 0", "smsc", "358400"},
        {"SMSC: 00358 1", "smsc", "3581"},
        {"SMSC: 12 3", "smsc", "123"},
        {"Flash: yes", "flash", "1"},
        {"Flash: no", "flash", "0"},
        {"Queue: A\nProvider: B", "queue_name", "B"},
        {"Provider: B\nQueue: A", "queue_name", "A"},
        {"Queue: " + std::string(100, 'q'), "queue_name", ""},
        // Alphabets
        {"Alphabet: GSM", "alphabet", "-1"},
        {"Alphabet: gsm", "alphabet", "-1"},
        {"Alphabet: GSM 7", "alphabet", "4"},
        {"Alphabet: GSM7", "alphabet", "4"},
        {"Alphabet: ISO", "alphabet", "0"},
        {"Alphabet: latin", "alphabet", "0"},
        {"Alphabet: ANSI", "alphabet", "0"},
        {"Alphabet: binary", "alphabet", "1"},
        {"Alphabet: Unicode", "alphabet", "2"},
        {"Alphabet: UCS2", "alphabet", "2"},
        {"Alphabet: Chinese", "alphabet", "2"},
        {"Alphabet: UTF8", "alphabet", "3"},
        {"Alphabet: klingon", "alphabet", "4"},
        {"Alphabet: UCS2\nBinary: no", "alphabet", "0"},
        {"Binary: no\nAlphabet: UCS2", "alphabet", "2"},
        {"Binary: yes", "alphabet", "1"},
        // Numbers and flags
        {"Report: yes", "report", "1"},
        {"Report: off", "report", "0"},
        {"Autosplit: 2", "autosplit", "2"},
        {"Validity: 167", "validity", "167"},
        {"Validity: 2 days", "validity", "168"},
        {"Validity: nonsense", "validity", "-1"},
        {"Validity: 10\nValidity: nonsense", "validity", "10"},
        {"Voicecall: yes", "voicecall", "1"},
        {"Hex: yes", "hex", "1"},
        {"Replace: 7", "replace_msg", "7"},
        {"Replace: 8", "replace_msg", "0"},
        {"Replace: 9", "replace_msg", "0"},
        {"Replace: -1", "replace_msg", "0"},
        {"UDH-DATA: 05 00 03 A1 02 01", "udh_data", "05 00 03 A1 02 01"},
        {"UDH-DATA: 01\nUDH-DUMP: 02", "udh_data", "02"},
        {"UDH-DATA: " + std::string(500, '0'), "udh_data", ""},
        {"UDH: yes", "with_udh", "1"},
        {"UDH: no", "with_udh", "0"},
        {"System_message: tosim", "system_message", "2"},
        {"System_message: 2", "system_message", "2"},
        {"System_message: yes", "system_message", "1"},
        {"Retries: 5", "retries", "5"},
        {"Message_reference: 300", "message_reference", "300"},
        {"Reject_duplicates: yes", "reject_duplicates", "1"},
        {"Reply_path: no", "reply_path", "0"},
        {"Text_is_pdu: yes", "text_is_pdu", "1"},
        {"Class: 0", "message_class", "0"},
        {"Class: 2x", "message_class", "2"},
        {"Class: x", "message_class", "0"},
        {"DCS_hex: F4", "dcs", "244"},
        {"DCS_hex: zz", "dcs", "-1"},
        {"DCS_hex: 0x10", "dcs", "16"},
        {"Ping: yes", "ping", "1"},
        {"Language: Turkish", "language", "1"},
        {"Language: tur", "language", "1"},
        {"Language: 3", "language", "3"},
        {"Language: Elvish", "language", "-1"},
        {"Language_ext: Spanish", "language_ext", "2"},
        // The header ends at the first empty line (blanks and CR count as empty).
        {"To: 1\n \t\r\nTo: 2", "to", "1"},
        {"\nTo: 2", "to", ""},
    };
    // The file is rewritten and read afresh for each row, so rows do not build on each other. The
    // added empty line ends the header where a row has not ended it already.
    for (const auto &r : rows) {
        read_header(r.lines + "\n\nbody\n");
        EXPECT_EQ(field(header, r.field), r.expected) << r.lines;
    }
}

TEST_F(OutgoingRead, TranslatedNames)
{
    // A translated name is accepted beside the English one, as the second read shows. A leading
    // '-' is not part of the name to match, so "-Von:" matches "Von:", and a lone '-' leaves
    // "Flash:" working under its own name.
    strcpy(header_translations[HDR_TO], "An:");
    strcpy(header_translations[HDR_FROM], "-Von:");
    strcpy(header_translations[HDR_FLASH], "-");
    read_header("An: 123\nVon: Me\nFlash: yes\n\nx");
    EXPECT_STREQ(header.to, "123");
    EXPECT_STREQ(header.from, "Me");
    EXPECT_EQ(header.flash, 1);
    read_header("To: 456\nFrom: You\n\nx");
    EXPECT_STREQ(header.to, "456");
    EXPECT_STREQ(header.from, "You");
}

TEST_F(OutgoingRead, OverlongLineDoesNotSmuggleHeaders)
{
    // The rest of a cut line must never be read as a line of its own.
    std::string pad(HEADER_LINE_SIZE - 6, 'x');
    // "From: " has six characters, so with the padding "To: 999" begins exactly HEADER_LINE_SIZE
    // characters into its line, about where a reader with a buffer of that size would start its
    // next piece. Taken as a new line, it would replace 111 as the destination.
    read_header("To: 111\nFrom: " + pad + "To: 999\nQueue: " + pad + "Include: /etc/passwd\n\nbody");
    EXPECT_STREQ(header.to, "111");
    EXPECT_STREQ(header.queue_name, "");
    // A long line that holds a blank stretch is not an empty line either.
    read_header("From: a" + std::string(2000, ' ') + "x\nTo: 222\n\nbody");
    // If a piece made of blanks alone counted as the empty line, the header would end inside From:
    // and this destination would be lost.
    EXPECT_STREQ(header.to, "222");
    // The body reader gets only the path, so it must find the end of the header by the same rule.
    // If the two differed, header lines would be sent as message text.
    EXPECT_EQ(body("From: a" + std::string(2000, ' ') + "x\nTo: 222\n\nbody"), "body");
}

TEST_F(OutgoingRead, ByteOrderMark)
{
    // A descriptor opened before the read keeps the old content: the file was
    // replaced by a rename, never truncated and written in place.
    write_file(path("msg"), "\xEF\xBB\xBFTo: 123\n\nHello");
    // An open descriptor stays with the old file when another is renamed over its path, so it can
    // tell a replacement from a change in place. It has to be opened between the write and the
    // read, which is why read_header is not used here.
    unique_fd old_msg(sys_open(path("msg").c_str(), O_RDONLY));
    ASSERT_TRUE(old_msg);
    header.replace_msg = 0;
    read_outgoing_header(path("msg").c_str(), 0, &header, nullptr);
    std::string p = path("msg");
    EXPECT_STREQ(header.to, "123");
    EXPECT_EQ(read_file(p), "To: 123\n\nHello");
    char old_bytes[64];
    // The buffer is larger than the 17 bytes written, three for the mark and 14 for the text, so a
    // changed or longer old file would show as well.
    ssize_t old_length = sys_pread_full(old_msg.get(), old_bytes, sizeof old_bytes, 0);
    EXPECT_EQ(std::string(old_bytes, old_length > 0 ? (size_t)old_length : 0), "\xEF\xBB\xBFTo: 123\n\nHello");
    read_header("To: 123\n\nHello");
    EXPECT_STREQ(header.to, "123");

    // A file of three bytes holds nothing after the mark, so there is no header to find and the
    // file is left as it is.
    p = read_header("\xEF\xBB\xBF");
    EXPECT_STREQ(header.to, "");
    EXPECT_EQ(read_file(p), "\xEF\xBB\xBF");   // the mark alone is not rewritten

    p = read_header("\nTo: 1");   // short first line: read from the start
    EXPECT_STREQ(header.to, "");
    // The mark counts only at the very start of the file. Here an empty line comes first, so the
    // three bytes belong to the body and are returned.
    EXPECT_EQ(body("\n\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");   // a mark inside is data
}

TEST_F(OutgoingRead, IncludeIsOneLevel)
{
    // This file starts with a mark and names a further include. The mark must be skipped for To:
    // to be recognised, and the second Include: must not be followed, or 333 and "never" would
    // turn up in the results.
    write_file(path("inc"), "\xEF\xBB\xBFTo: 222\nFrom: inc\nInclude: " + path("inc2") + "\n\nIncluded ");
    write_file(path("inc2"), "To: 333\n\nnever");
    read_header("To: 111\nInclude: " + path("inc") + "\n\nown");
    EXPECT_STREQ(header.to, "222");
    EXPECT_STREQ(header.from, "inc");
    read_header("To: 111\nInclude: " + path("inc") + "\nTo: 444\n\nown");
    // The included lines take effect at the place of the Include: line. 111 stands before it and
    // is replaced by 222, while 444 stands after it and replaces the 222.
    EXPECT_STREQ(header.to, "444");
    EXPECT_EQ(read_file(path("inc")).substr(0, 3), "\xEF\xBB\xBF");   // included files stay as they are
    // The included body is put in front of the file's own, with nothing between them; the blank in
    // the result is the last character of the included file.
    EXPECT_EQ(body("To: 1\nInclude: " + path("inc") + "\n\nown"), "Included own");
    // A missing include adds nothing; the file's own lines still count.
    read_header("To: 5\nInclude: " + path("missing") + "\n\nown");
    EXPECT_STREQ(header.to, "5");
    EXPECT_EQ(body("To: 1\nInclude: " + path("missing") + "\n\nown"), "own");
}

// An included device or FIFO must neither spin nor block the reader (the main
// process would check no other file): it is refused, and the refusal is kept so
// the message is refused rather than sent without the part it asked for.
TEST_F(OutgoingRead, IncludeOnlyReadsRegularFiles)
{
    // Nobody writes to this FIFO, so an ordinary open for reading would wait without end.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    make_dir("directory");
    const char *refused = "Included file refused: not a regular file";
    for (const std::string &include : {std::string("/dev/zero"), path("fifo"), path("directory")}) {
        alarm(20);   // a reader that blocks or spins ends the test instead of hanging it
        read_header("To: 5\nInclude: " + include + "\n\nown");
        EXPECT_STREQ(header.include_error, refused) << include;
        // The refusal does not stop the header read: the file's own lines are still taken. Callers
        // must therefore look at include_error and cannot tell from the other fields.
        EXPECT_STREQ(header.to, "5") << include;
        // The text reader returns the message's own part after a refusal and has no error text to
        // report it with. The hex reader, checked next, drops its data and gives the refusal as
        // its error.
        EXPECT_EQ(body("To: 1\nInclude: " + include + "\n\nown"), "own") << include;
        std::string error;
        EXPECT_EQ(hex("To: 1\nInclude: " + include + "\n\n03", &error), "") << include;
        EXPECT_EQ(error, refused) << include;
        // Cancels the pending alarm; left running, it would end the process in the middle of a
        // later test.
        alarm(0);
    }
    // A regular file, also through a symbolic link, is no error.
    write_file(path("inc"), "From: inc\n\nIncluded ");
    // A link is accepted for an included file as long as it leads to a regular file. The message
    // file itself is treated more strictly: a link there is refused, as a later test checks.
    ASSERT_EQ(symlink(path("inc").c_str(), path("link").c_str()), 0);
    EXPECT_EQ(body("To: 1\nInclude: " + path("link") + "\n\nown"), "Included own");
    // The loop above left a refusal in this header, so the empty text also shows that a fresh read
    // clears it.
    EXPECT_STREQ(header.include_error, "");
    EXPECT_STREQ(header.from, "inc");
}

// Run as root, the engine must not mail out a file that the writer of the
// outgoing file could not read itself: neither by the file's own mode nor
// through a directory on its path that the writer cannot enter.
TEST_F(OutgoingRead, IncludeNeedsTheOwnerMayReadIt)
{
    // Giving a file to another user needs root, and so does opening one that its mode closes to
    // the reader, so as another user the cases would prove nothing.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to other users";
    const uid_t nobody = 65534;
    const gid_t nogroup = 65534;
    // Other users must be able to enter the test directory, so that only the modes in the table
    // decide. Otherwise the message's owner could be stopped here and the accepted cases would
    // fail.
    chmod(dir.c_str(), 0755);
    make_dir("private");
    ASSERT_EQ(chmod(path("private").c_str(), 0700), 0);
    // Each case pairs the owner of the message file with the owner, group and mode of the included
    // file. For example, a root file with mode 0640 is accepted when its group is nogroup, the
    // group the message file has too, and refused when its group is 0. With mode 0644 the file
    // itself is open to all, yet under private/ it is refused, because the directory has mode
    // 0700. A message written by root passes in both places.
    const struct {
        const char *what;
        uid_t message_owner;
        uid_t include_owner;
        gid_t include_group;
        mode_t mode;
        const char *where;
        bool accepted;
    } cases[] = {
        {"root's private file", nobody, 0, 0, 0600, "inc", false},
        {"root's file, group-readable by another group", nobody, 0, 0, 0640, "inc", false},
        {"root's file, readable by the owner's group", nobody, 0, nogroup, 0640, "inc", true},
        {"root's file, readable by all", nobody, 0, 0, 0644, "inc", true},
        {"root's file, readable by all, in a directory only root may enter", nobody, 0, 0, 0644,
         "private/inc", false},
        {"the owner's own private file", nobody, nobody, nogroup, 0600, "inc", true},
        {"written by root", 0, nobody, nogroup, 0600, "inc", true},
        {"written by root, in a directory only root may enter", 0, 0, 0, 0600, "private/inc", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string inc = path(c.where);
        write_file(inc, "From: inc\n\nsecret ");
        ASSERT_EQ(chown(inc.c_str(), c.include_owner, c.include_group), 0);
        ASSERT_EQ(chmod(inc.c_str(), c.mode), 0);
        // A byte-order mark makes the header reader rewrite the file; its owner must stay.
        std::string message = "\xEF\xBB\xBFTo: 1\nInclude: " + inc + "\n\nown";
        std::string p = path("msg");
        write_file(p, message);
        // write_file creates the message as root, so it has to be given away before the read;
        // otherwise each case would be judged by root's rights.
        ASSERT_EQ(chown(p.c_str(), c.message_owner, nogroup), 0);
        header.replace_msg = 0;
        read_outgoing_header(p.c_str(), 0, &header, nullptr);
        EXPECT_STREQ(header.include_error,
                     c.accepted ? ""
                                : "Included file refused: not readable by the owner of the message file");
        // Nothing of a refused file may reach the header, so From: stays empty and does not show
        // "inc".
        EXPECT_STREQ(header.from, c.accepted ? "inc" : "");
        struct stat sb;
        ASSERT_EQ(stat(p.c_str(), &sb), 0);
        // Removing the mark puts a new file in place, and the owner must be carried over to it. If
        // it became root's, the body read below would judge the include by root's rights and
        // return "secret " in the refused cases.
        EXPECT_EQ(sb.st_uid, c.message_owner);

        static char text[BODY_BUFFER_SIZE];
        int length = 0;
        read_message_body(p.c_str(), 0, 0, text, &length, nullptr, nullptr);
        EXPECT_EQ(std::string(text, (size_t)length), c.accepted ? "secret own" : "own");
        // The next case may use the same path with another owner and mode, so it starts from a
        // newly created file.
        sys_unlink_quietly(inc.c_str());
    }
}

TEST_F(OutgoingRead, Macros)
{
    // Five definitions leave two. The second NAME replaces the first, "=x" has no name and "none"
    // has no equals sign, so both are dropped. Blanks before a name are removed, but the one after
    // Oulu belongs to the value and stays.
    read_header("Macro: NAME=Smith\nMacro: NAME=Jones\nMacro: =x\nMacro: none\nMacro:  CITY=Oulu \n\nx",
                true);
    std::vector<std::string> defs;
    // Walks the list by stepping over each text and its NUL, and stops at the empty text that ends
    // it.
    for (const char *p = macros; *p; p += strlen(p) + 1)
        defs.push_back(p);
    EXPECT_EQ(defs, (std::vector<std::string>{"NAME=Jones", "CITY=Oulu "}));
    read_header("\nx", true);
    EXPECT_EQ(macros[0], 0);          // a fresh read clears the list
    read_header("Macro: A=B\n\nx");   // without a list Macro: lines are ignored
}

TEST_F(OutgoingRead, TextBodies)
{
    // One row is a whole file, the convert flag and the body expected from it. The same bytes
    // appear with convert 0 and 1 to show that trimming and macro replacement belong to converting
    // alone.
    struct row {
        std::string file;
        int convert;
        std::string expected;
    } rows[] = {
        {"To: 1\n\nHello\r\n\r\n\x1A", 0, "Hello\r\n\r\n\x1A"},   // plain: byte for byte
        {"To: 1\n\nHello\r\n\r\n\x1A", 1, "Hello"},
        {"To: 1\n\n  \r\n ", 1, "  \r\n "},   // trim would empty it
        {"To: 1\n\nA\nB", 1, "A\nB"},
        {"To: 1\nMacro: NAME=Jones\n\nHi NAME\n", 1, "Hi Jones"},
        {"To: 1\nMacro: NAME=Jones\n\nHi NAME\n", 0, "Hi NAME\n"},   // macros only when converting
        {"To: 1\n", 0, ""},                                          // no empty line: no body
        {"To: 1\n\n", 0, ""},
    };
    for (const auto &r : rows)
        EXPECT_EQ(body(r.file, r.convert, true), r.expected) << r.file;
    // With trimming switched off, a converted body keeps its trailing blank and line end.
    global_settings.trim_text = 0;
    EXPECT_EQ(body("To: 1\n\nHello \n", 1), "Hello \n");
    // Text beyond BODY_SIZE is cut off without an error. Hex data that is too long is refused as a
    // whole instead, since part of a binary message is of no use.
    std::string big(BODY_SIZE + 100, 'a');
    EXPECT_EQ(body("To: 1\n\n" + big).size(), (size_t)BODY_SIZE);
}

TEST_F(OutgoingRead, HexBodies)
{
    // INLINESTRING:ab gives 03 61 62 00: the count 3 covers the two letters and the closing NUL.
    // The literal is split after \x03 because the compiler would read the a and b as further hex
    // digits, and its size is given because of the NUL inside. LENGTH around 0102 gives 02 01 02,
    // the count standing before the bytes it covers; a third LENGTH opens a block that nothing
    // closes and is an error. The characters / # ' and : start a comment. An error names the whole
    // line for an odd digit count, or just the bad pair.
    struct row {
        std::string lines;
        std::string data;    // expected bytes; empty with an error
        const char *error;   // expected error text, "" none
    } rows[] = {
        {"INLINESTRING:ab",
         std::string("\x03"
                     "ab\0",
                     4),
         ""},
        {"STRING:ab", "ab", ""},
        {"LENGTH\n0102\nLENGTH", "\x02\x01\x02", ""},
        {"0A 0b / comment\n", "\x0A\x0B", ""},
        {"  0a0B # c\n01'x\n02:y", "\x0A\x0B\x01\x02", ""},
        {"\n\n01", "\x01", ""},
        {"ABC", "", "Hex presentation error in sms file: incorrect length of data: \"ABC\"."},
        {"0A0", "", "Hex presentation error in sms file: incorrect length of data: \"0A0\"."},
        {"01G0", "", "Hex conversion error in sms file: \"G0\"."},
        {"010G", "", "Hex conversion error in sms file: \"0G\"."},   // both refused
        {"LENGTH\n010203\nLENGTH\nLENGTH", "", "LENGTH termination error in sms file."},
        {"Macro: X=0102\n\nX03", "\x01\x02\x03", ""},
    };
    // Each error is also a trouble line of the log, with the file's path.
    open_log(path("log").c_str(), LOG_DAEMON, 7);
    for (const auto &r : rows) {
        // A row that starts with Macro: brings its own header and empty line; the others get a
        // header put in front.
        std::string file = r.lines.find("Macro:") == 0 ? r.lines : "To: 1\nHex: yes\n\n" + r.lines;
        std::string error;
        EXPECT_EQ(hex(file, &error), r.data) << r.lines;
        EXPECT_EQ(error, r.error) << r.lines;
        std::string logged = r.error;
        // The log line differs from the caller's text only by the path after "sms file", so it is
        // built from the expected error. Rows without an error search for an empty text, which is
        // found in any log.
        if (!logged.empty())
            logged.replace(logged.find("sms file"), 8, "sms file " + path("msg"));
        EXPECT_NE(read_file(path("log")).find(logged), std::string::npos) << logged;
    }
    close_log();
    std::string error;
    // 400 lines of 200 digits make 40000 bytes. Each line is valid by itself, so it is the sum
    // over the lines that has to be caught.
    std::string too_long;
    for (int i = 0; i < 400; i++)
        too_long += std::string(200, 'A') + "\n";
    EXPECT_EQ(hex("To: 1\n\n" + too_long, &error), "");
    EXPECT_EQ(error, "Data is too long in sms file.");
    // A single line of this length codes HEX_DATA_MAX bytes, and that too must leave no data
    // behind.
    EXPECT_EQ(hex("To: 1\n\n" + std::string(2 * HEX_DATA_MAX, 'B'), &error).size(), 0u);
}

TEST_F(OutgoingRead, HexIncludeComesFirstAndItsErrorsCount)
{
    write_file(path("inc"), "From: x\n\n0102\n");
    std::string error;
    // The included bytes stand in front of the message's own, as with text bodies, so 01 02 from
    // the include come before 03.
    EXPECT_EQ(hex("To: 1\nInclude: " + path("inc") + "\n\n03", &error), "\x01\x02\x03");
    EXPECT_EQ(error, "");
    write_file(path("inc"), "From: x\n\n0G\n");
    // An error in the included part empties the whole result, the valid 03 of the message too, so
    // that half a message is not taken for a complete one.
    EXPECT_EQ(hex("To: 1\nInclude: " + path("inc") + "\n\n03", &error), "");
    EXPECT_EQ(error, "Hex conversion error in sms file: \"0G\".");
}

TEST_F(OutgoingRead, UnreadableFile)
{
    header.replace_msg = 0;
    // An old destination must not survive a failed read, or a caller that reuses its record could
    // send to the previous recipient.
    strcpy(header.to, "stale");
    read_outgoing_header(path("missing").c_str(), 0, &header, nullptr);
    EXPECT_STREQ(header.to, "");
    char data[BODY_BUFFER_SIZE];
    char error[1024];
    // The length starts at 7 so that the reader has to set it to 0 itself when the file cannot be
    // opened.
    int length = 7;
    read_hex_body(path("missing").c_str(), 0, data, &length, nullptr, error);
    EXPECT_EQ(length, 0);
    EXPECT_STREQ(error, "Cannot read sms file.");
}

// Anyone may put a FIFO or a link where a message file was: every reader
// refuses it at once and reads nothing through it.
TEST_F(OutgoingRead, WhatIsNoPlainFileIsNeverReadThrough)
{
    std::string secret = path("secret");
    write_file(secret, "To: 358499999666\n\nsecret\n");
    // Each case comes with a function that puts its object at a given path. The last link leads to
    // a valid message file, so a reader that followed it would come back with a destination and a
    // body.
    const struct {
        const char *what;
        std::function<void(const std::string &)> plant;
    } planted[] = {
        {"a FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }},
        {"a link to /dev/zero", [](const std::string &p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
        {"a link to another file", [&](const std::string &p) { ASSERT_EQ(symlink(secret.c_str(), p.c_str()), 0); }},
    };
    for (const auto &c : planted) {
        SCOPED_TRACE(c.what);
        // The distance from the start of the array is the case's index, which gives names such as
        // planted0. The objects stay in place, so each case needs a path of its own.
        std::string p = path(std::string("planted") + std::to_string(&c - planted));
        c.plant(p);
        // The readers run in a child process, so the alarm ends only that child and the remaining
        // cases still run.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            alarm(10);   // a reader that blocks or spins ends here, and fails the case
            outgoing_header h;
            read_outgoing_header(p.c_str(), 0, &h, nullptr);
            char text[BODY_BUFFER_SIZE];
            int length = 0;
            read_message_body(p.c_str(), 0, 0, text, &length, nullptr, nullptr);
            char error[1024];
            int hex_length = 0;
            read_hex_body(p.c_str(), 0, text, &hex_length, nullptr, error);
            message_snapshot *snap = new message_snapshot;
            take_message_snapshot(p.c_str(), snap);
            // Each reader shows a refusal in its own way: an empty destination, a length of 0, a
            // size of -1 or an empty snapshot. All of them must hold for the child to report
            // success.
            bool refused = !h.to[0] && length == 0 && hex_length == 0 && message_body_size(p.c_str()) == -1 &&
                           snap->length == 0;
            // Leaves without running destructors or exit handlers, so the child does not remove
            // the temporary directory that the parent still uses.
            _exit(refused ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child ended by the alarm died from a signal and did not exit, so WIFEXITED is false
        // and the case fails just as it does for exit status 1.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

// The header, the body and its size read from one snapshot are what the file
// holds, also where the header read rewrites the file or the file does not fit.
TEST_F(OutgoingRead, OneSnapshotServesHeaderAndBody)
{
    const std::string bom = "\xEF\xBB\xBF";
    write_file(path("inc"), "From: inc\n\nIncluded ");
    std::string at_limit(BODY_SIZE, 'b');
    std::string long_header;
    // Each line has 708 bytes, so 93 lines make 65844, just over the 65536 of a snapshot. The To:
    // line added after them therefore lies beyond what the record can hold and is found only by
    // reading through the path.
    while (long_header.size() <= MSGFILE_SNAPSHOT_SIZE)
        long_header += "X-Pad: " + std::string(700, 'p') + "\n";
    std::string huge(MSGFILE_SNAPSHOT_SIZE + 10, 'h');
    // The size counts the file's own body without its tail and without includes: the include row
    // returns "Included own" but has size 3. It is also not limited by the text buffer: the rows
    // beyond a snapshot return BODY_SIZE bytes and yet report the full 65546.
    const struct {
        const char *what;
        std::string file;
        const char *to, *from;
        std::string body;
        long long size;
        bool loses_mark;
    } rows[] = {
        {"plain", "To: 1\n\nHello", "1", "", "Hello", 5, false},
        {"byte-order mark", bom + "To: 2\n\nHello\n", "2", "", "Hello\n", 5, true},
        {"byte-order mark alone", bom, "", "", "", 0, false},
        {"mark before an empty line", bom + "\nHello", "", "", "Hello", 5, true},
        {"CRLF", "To: 3\r\nFrom: me\r\n\r\nHi\r\n", "3", "me", "Hi\r\n", 2, false},
        {"no empty line", "To: 4\nFrom: x", "4", "x", "", 0, false},
        {"include", "To: 5\nInclude: " + path("inc") + "\n\nown", "5", "inc", "Included own", 3, false},
        {"mark and include", bom + "To: 5\nInclude: " + path("inc") + "\n\nown", "5", "inc", "Included own", 3,
         true},
        {"Ctrl-Z tail", "To: 6\n\nabc \x1A\r\n\x1A", "6", "", "abc \x1A\r\n\x1A", 3, false},
        {"long line", "From: " + std::string(2000, 'f') + "To: 0\nTo: 7\n\nx", "7", "", "x", 1, false},
        {"empty body", "To: 8\n\n", "8", "", "", 0, false},
        {"body at the limit", "To: 9\n\n" + at_limit, "9", "", at_limit, BODY_SIZE, false},
        {"header beyond a snapshot", long_header + "To: 10\n\nHello", "10", "", "Hello", 5, false},
        {"body beyond a snapshot", "To: 11\n\n" + huge, "11", "", huge.substr(0, BODY_SIZE),
         (long long)huge.size(), false},
        {"mark and a body beyond a snapshot", bom + "To: 12\n\n" + huge, "12", "", huge.substr(0, BODY_SIZE),
         (long long)huge.size(), true},
    };
    std::unique_ptr<message_snapshot> s(new message_snapshot);
    static char text[BODY_BUFFER_SIZE];
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::string p = path("msg");
        write_file(p, r.file);
        // The order matters: the snapshot follows the write, and the header is read before the
        // body, because that read may take the mark out of the file and the body has to follow
        // what it left.
        take_message_snapshot(p.c_str(), s.get());
        header.replace_msg = 0;
        read_outgoing_header(s.get(), &header, nullptr);
        int length = -1;
        read_message_body(s.get(), 0, text, &length, nullptr, nullptr);
        EXPECT_STREQ(header.to, r.to);
        EXPECT_STREQ(header.from, r.from);
        EXPECT_EQ(std::string(text, (size_t)length), r.body);
        EXPECT_EQ(message_body_size(s.get()), r.size);
        // Compared inside EXPECT_TRUE so that a failure does not print files of more than 64
        // kilobytes. A row that loses its mark must match the original from its fourth byte on.
        EXPECT_TRUE(read_file(p) == (r.loses_mark ? r.file.substr(3) : r.file));
        // A second header read of the same snapshot finds the same.
        read_outgoing_header(s.get(), &header, nullptr);
        // The first read may already have removed the mark, so the second must neither look for it
        // again nor cut three more bytes.
        EXPECT_STREQ(header.to, r.to);
    }

    // Hex data after a removed mark, and the owner's include, from one snapshot.
    write_file(path("inc"), "From: x\n\n0102\n");
    write_file(path("msg"), bom + "To: 1\nHex: yes\nInclude: " + path("inc") + "\n\n03");
    take_message_snapshot(path("msg").c_str(), s.get());
    read_outgoing_header(s.get(), &header, macros);
    char data[BODY_BUFFER_SIZE], error[1024];
    int length = -1;
    // The two digits in the message follow the include's four, and the removed mark must not shift
    // where the body starts in the snapshot.
    read_hex_body(s.get(), data, &length, macros, error);
    EXPECT_EQ(std::string(data, (size_t)length), "\x01\x02\x03");
    EXPECT_STREQ(error, "");

    // A file replaced after the snapshot: header and body still belong together.
    write_file(path("msg"), "To: 1\n\nfirst");
    take_message_snapshot(path("msg").c_str(), s.get());
    // The path now holds another message. If either reader went back to it, the destination 1
    // could be paired with "second".
    write_file(path("msg"), "To: 2\n\nsecond");
    read_outgoing_header(s.get(), &header, nullptr);
    // The length still holds 3 from the hex read, so this also shows that the reader starts from 0
    // and does not append to what was there.
    read_message_body(s.get(), 0, text, &length, nullptr, nullptr);
    EXPECT_STREQ(header.to, "1");
    EXPECT_EQ(std::string(text, (size_t)length), "first");

    // A file that cannot be read is refused by each reader as before.
    take_message_snapshot(path("missing").c_str(), s.get());
    strcpy(header.to, "stale");
    read_outgoing_header(s.get(), &header, nullptr);
    EXPECT_STREQ(header.to, "");
    EXPECT_EQ(message_body_size(s.get()), -1);
    read_hex_body(s.get(), data, &length, nullptr, error);
    EXPECT_STREQ(error, "Cannot read sms file.");
}
