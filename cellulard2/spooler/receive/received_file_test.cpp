// The writer of received files against real spool directories.
#include "spooler/receive/received_file.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "foundation/text.h"
#include "spooler/msgfiles/language.h"
#include "spooler/receive/receive_spool_test_support.h"
#include "support/deliver_pdu.h"
#include "support/dir_list.h"

namespace {

// SMS-DELIVER and SMS-STATUS-REPORT PDUs (with the service-centre part) of
// 3GPP TS 23.040, sent 2026-12-25 10:00:00 by +358401234567 via +358405202000.
const char *const GSM_PDU = "0791534850020200040C915348103254760000622152010000000BC8329BFD06DDDF723619";
// Six Cyrillic letters, a blank and the euro sign: 16 octets (length byte 10) for 8 characters.
// ISO-8859-15 has the euro sign but no Cyrillic, so one text shows both a lossy and a clean
// conversion.
const char *const UCS2_PDU =
    "0791534850020200040C9153481032547600086221520100000010041F04400438043204350442002020AC";
// "Hi ä" with a concatenation element that says part 1 of 1.
const char *const UCS2_ONE_OF_ONE_PDU =
    "0791534850020200440C915348103254760008622152010000000E05000307010100480069002000E4";
// Data coding 04 marks 8-bit data, and the five octets start with a zero. Text handled as a C
// string would end there, so expected values for this PDU need an explicit length.
const char *const BINARY_PDU = "0791534850020200040C9153481032547600046221520100000005000102FF41";
// "Your balance" from the alphanumeric sender "Operator".
const char *const ALPHANUMERIC_PDU =
    "0791534850020200040ED04F78591EA6BFE50000622152010000000CD9775D0E1287D961F7B80C";
// "ΔΩ" (GSM codes 0x10 0x15): letters of the GSM alphabet that ISO-8859-15 lacks.
const char *const GREEK_PDU = "0791534850020200040C9153481032547600006221520100000002900A";
// Report on message reference 5 to +358401234567: delivered.
const char *const REPORT_PDU = "079153485002020006050C91534810325476622152010000006221520100500000";
// "Merhaba" with a Turkish locking shift element.
const char *const TURKISH_PDU =
    "0791534850020200440C915348103254760000622152010000000C032501016896E5E8B0380C";
// Cut inside the user data.
const char *const CUT_PDU = "0791534850020200040C915348103254760000622152010000000BC832";

// Gives each test a modem with a known IMSI and IMEI and two ways to feed the writer: write() for
// a PDU that yields a file at once, write_set() for parts that have to be joined. Both return the
// file's text and leave its path in written, which the next call overwrites, so a test must look
// at the path before it writes again.
class ReceivedFile : public ReceiveSpoolTest {
protected:
    void SetUp() override
    {
        // The base goes first so that nothing it sets up can replace the two identities filled in
        // below.
        ReceiveSpoolTest::SetUp();
        copy_text(modem_link_state.imsi, 100, "244051234567890");
        copy_text(modem_link_state.imei, 100, "356938035643809");
    }
    // Writes one PDU; the file's text ("" when none was written).
    std::string write(const char *pdu, const char *header_line = "", int *result = nullptr)
    {
        // Left uninitialised on purpose of the contract: the writer has to set the name even when
        // it creates no file, since name[0] is the sign of failure below.
        char name[RECEIVED_NAME_SIZE];
        // -1 is neither of the flag's two values, so the check for 0 also proves that the writer
        // stored a result.
        int part = -1;
        int r = write_incoming_file(header_line, pdu, name, &part, 0);
        if (result)
            *result = r;
        // A part that went to the concatenation storage sets the flag to 1 and fails here; sets
        // therefore go through write_set().
        EXPECT_EQ(part, 0);
        written = name;
        // An empty string stands for no file as well as for an empty one; a test that must tell
        // them apart looks at written.
        return name[0] ? read_file(name) : "";
    }

    // Collects the first word of each header line, colon included, so that a test can compare the
    // order of headers without their values.
    static std::vector<std::string> header_names(const std::string &file)
    {
        std::vector<std::string> names;
        size_t at = 0;
        // A line feed where a line should start is the empty line that ends the headers; the body
        // is not looked at.
        while (at < file.size() && file[at] != '\n') {
            size_t end = file.find('\n', at);
            std::string line = file.substr(at, end - at);
            // "From: 358401234567" gives "From:". A line without a blank is kept whole, because
            // find() then returns npos.
            names.push_back(line.substr(0, line.find(' ')));
            at = end + 1;
        }
        return names;
    }

    // Hands a set's PDUs to the writer in this order; the file the last one
    // completes ("" when none).
    std::string write_set(const std::vector<std::string> &pdus)
    {
        // Starts empty so that an empty list of PDUs also counts as no file.
        char name[RECEIVED_NAME_SIZE] = "";
        // Each call overwrites name, so just the outcome of the last PDU counts. The part flag
        // goes unchecked, because parts before the last are expected to wait in the storage.
        for (const std::string &pdu : pdus) {
            int part = -1;
            write_incoming_file("", pdu.c_str(), name, &part, 0);
        }
        written = name;
        return name[0] ? read_file(name) : "";
    }

    std::string written;
};

// Part `part` of 2 of set `reference`: GSM codes, or UCS-2 when text is UTF-8.
std::string set_part(int reference, int part, const std::string &text, bool ucs2,
                     const std::vector<uint8_t> &more_udh = {})
{
    deliver_spec spec;
    // The concatenation element comes first and the others follow it in the same user data header,
    // as with the national shift of the mixed sets.
    spec.udh = concat_udh(reference, 2, part);
    spec.udh.insert(spec.udh.end(), more_udh.begin(), more_udh.end());
    spec.text = text;
    spec.ucs2 = ucs2;
    return deliver_pdu(spec);
}

TEST_F(ReceivedFile, PlainGsmMessageHasTheHeadersInOrder)
{
    std::string file = write(GSM_PDU);
    // Compared as a whole list, so an extra, missing or misplaced header fails the test.
    std::vector<std::string> expected = {
        "From:",  "From_TOA:", "From_SMSC:", "Sent:",   "Received:", "Subject:",
        "Modem:", "IMSI:",     "IMEI:",      "Report:", "Alphabet:", "Length:"};
    EXPECT_EQ(header_names(file), expected) << file;
    EXPECT_NE(file.find("From: 358401234567\n"), std::string::npos) << file;
    EXPECT_NE(file.find("From_TOA: 91 international, ISDN/telephone\n"), std::string::npos) << file;
    // The time stamp in the PDU has its digits swapped in pairs: 62 21 52 01 00 00 reads as
    // 26-12-25 10:00:00.
    EXPECT_NE(file.find("Sent: 26-12-25 10:00:00\n"), std::string::npos) << file;
    EXPECT_NE(file.find("Modem: LTE1\nIMSI: 244051234567890\n"), std::string::npos) << file;
    EXPECT_NE(file.find("Alphabet: ISO\nLength: 11\n\n"), std::string::npos) << file;
    EXPECT_EQ(body(file), "Hello world");
    // rfind() with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(written.rfind(incoming + "/LTE1.", 0), 0u) << written;
    // The slash, the five characters of "LTE1." and the six unique ones: no date and no preview in
    // the name here.
    EXPECT_EQ(written.size(), incoming.size() + 1 + 5 + 6);
}

// The modem's number and description come after its name; an IMEI the modem
// could not give is left out.
TEST_F(ReceivedFile, ModemIdentityHeadersFollowTheModemsSettings)
{
    copy_text(current_device().number, sizeof current_device().number, "358409999999");
    copy_text(current_device().description, sizeof current_device().description, "roof antenna");
    copy_text(modem_link_state.imei, 100, "ERROR");
    std::string file = write(GSM_PDU);
    // Searched as one piece, so the lines must stand next to each other in this order. Report:
    // straight after IMSI: is what shows that the IMEI line was left out.
    EXPECT_NE(file.find("Subject: LTE1\nModem: LTE1\nNumber: 358409999999\nDescription: roof antenna\n"
                        "IMSI: 244051234567890\nReport:"),
              std::string::npos)
        << file;
}

TEST_F(ReceivedFile, AlphabetHeaderAndBodyFollowTheConversionSettings)
{
    // Length counts characters in ISO and UCS2 but bytes in UTF-8. The Cyrillic text has 8
    // characters, so it says 8 in ISO and 8 for the 16 bytes of kept UCS2, but 16 in UTF-8: six
    // letters of two bytes, one blank, three bytes for the euro sign.
    struct {
        const char *what;
        const char *pdu;
        int incoming_utf8, cs_convert, decode_unicode;
        const char *alphabet_line;
        std::string text;
        bool udh_line;
    } cases[] = {
        {"GSM, ISO", GSM_PDU, 0, 1, 1, "Alphabet: ISO\nLength: 11\n", "Hello world", false},
        {"GSM, UTF-8", GSM_PDU, 1, 1, 1, "Alphabet: UTF-8\nLength: 11\n", "Hello world", false},
        {"GSM codes kept", GSM_PDU, 0, 0, 1, "Alphabet: GSM\n", "Hello world", false},
        {"GSM Greek, UTF-8", GREEK_PDU, 1, 1, 1, "Alphabet: UTF-8\n", "\xCE\x94\xCE\xA9", false},
        {"UCS2 kept", UCS2_PDU, 0, 1, 0, "Alphabet: UCS2\nLength: 8\n",
         std::string("\x04\x1F\x04\x40\x04\x38\x04\x32\x04\x35\x04\x42\x00\x20\x20\xAC", 16), false},
        {"UCS2 to ISO", UCS2_PDU, 0, 1, 1, "Alphabet: ISO\nLength: 8\nUDH: no\n", "?????? \xA4", true},
        {"UCS2 to UTF-8", UCS2_PDU, 1, 1, 1, "Alphabet: UTF-8\nLength: 16\n",
         "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xE2\x82\xAC", false},
        {"binary", BINARY_PDU, 0, 1, 1, "Alphabet: binary\nLength: 5\n",
         std::string("\x00\x01\x02\xFF\x41", 5), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // All three settings are set for each row, so no row depends on the one before it.
        global_settings.incoming_utf8 = c.incoming_utf8;
        current_device().cs_convert = c.cs_convert;
        global_settings.decode_unicode_text = c.decode_unicode;
        std::string file = write(c.pdu);
        EXPECT_NE(file.find(c.alphabet_line), std::string::npos) << file;
        EXPECT_EQ(body(file), c.text);
        // Checked both ways: "UDH: no" has to appear in the row that converts UCS2 to ISO and must
        // be absent from the others.
        EXPECT_EQ(file.find("\nUDH: ") != std::string::npos, c.udh_line) << file;
        EXPECT_EQ(file.find("\nPDU: "), std::string::npos) << file;
    }
}

TEST_F(ReceivedFile, OneOfOneConcatenationIsDroppedFromAConvertedUcs2Text)
{
    global_settings.decode_unicode_text = 1;
    std::string file = write(UCS2_ONE_OF_ONE_PDU);
    EXPECT_EQ(file.find("UDH-DATA:"), std::string::npos) << file;
    EXPECT_EQ(file.find("UDH-Type:"), std::string::npos) << file;
    // The length byte 0E covers 14 octets: 6 of header and 8 of text, which are 4 characters. With
    // the element dropped, the file says that there is no header.
    EXPECT_NE(file.find("Alphabet: ISO\nLength: 4\nUDH: no\n"), std::string::npos) << file;
    EXPECT_EQ(body(file), "Hi \xE4");
}

// One part in UTF-8 makes the whole set UTF-8: a file holds one encoding
// and says which.
TEST_F(ReceivedFile, ASetOfMixedAlphabetsIsOneUtf8Text)
{
    // Element 25, one octet of data, language 1, which the writer names "Turkish (1)".
    const std::vector<uint8_t> turkish = {0x25, 0x01, 0x01};   // national locking shift
    global_settings.decode_unicode_text = 1;
    // In the first two rows the shift table alone brings in UTF-8 while the settings ask for ISO.
    // In the last two incoming_utf8 does so for the UCS-2 part, while cs_convert 0 would leave the
    // GSM codes as they are. Either part may come first, so text already collected must be
    // converted as well as text still to come.
    struct {
        const char *what;
        int incoming_utf8, cs_convert;
        bool gsm_first;
        std::vector<uint8_t> shift;
        const char *text;
    } cases[] = {
        {"shifted GSM, then UCS-2", 0, 1, true, turkish, "M\xCE\x94\xC3\xA4"},
        {"UCS-2, then shifted GSM", 0, 1, false, turkish, "\xC3\xA4M\xCE\x94"},
        {"GSM codes kept, then UCS-2 in UTF-8", 1, 0, true, {}, "M\xCE\x94\xC3\xA4"},
        {"UCS-2 in UTF-8, then GSM codes kept", 1, 0, false, {}, "\xC3\xA4M\xCE\x94"},
    };
    int reference = 0x60;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        global_settings.incoming_utf8 = c.incoming_utf8;
        current_device().cs_convert = c.cs_convert;
        // A new reference for each row, 0x61 to 0x64, keeps parts of one row from joining those of
        // another.
        reference++;
        // "M" and GSM code 0x10 (a capital delta), and an a with diaeresis.
        std::string gsm = set_part(reference, c.gsm_first ? 1 : 2, "M\x10", false, c.shift);
        std::string ucs2 = set_part(reference, c.gsm_first ? 2 : 1, "\xC3\xA4", true);
        // Part 2 is handed over first in each row, so the text comes out right only if it is
        // ordered by part number and not by arrival.
        std::string file = write_set({c.gsm_first ? ucs2 : gsm, c.gsm_first ? gsm : ucs2});
        EXPECT_NE(file.find("Alphabet: UTF-8\n"), std::string::npos) << file;
        // In bytes: one for M, two for the delta, two for the a with diaeresis.
        EXPECT_NE(file.find("Length: 5\n"), std::string::npos) << file;
        EXPECT_EQ(body(file), c.text) << file;
    }
}

// Going straight from GSM codes to UTF-8 keeps the preview the ISO text gave.
TEST_F(ReceivedFile, GsmTextsHaveTheirFileNamePreviewAlsoInUtf8)
{
    // Ten characters of the eleven in "Hello world" fit, and the blank becomes an underscore:
    // "-Hello_worl".
    global_settings.filename_preview = 10;
    global_settings.decode_unicode_text = 1;
    for (int utf8 : {0, 1}) {
        SCOPED_TRACE(utf8);
        global_settings.incoming_utf8 = utf8;
        write(GSM_PDU);
        EXPECT_EQ(written.rfind(incoming + "/LTE1.", 0), 0u) << written;
        // Twelve characters follow the directory before the preview starts: the slash, "LTE1." and
        // the six unique ones.
        EXPECT_EQ(written.substr(incoming.size() + 12), "-Hello_worl") << written;
        // The preview of a set comes from the joined text: neither part alone could give
        // "Hello_worl". The parts arrive in reverse, under a reference of their own for each pass.
        write_set({set_part(0x70 + utf8, 2, "world", false), set_part(0x70 + utf8, 1, "Hello ", false)});
        EXPECT_EQ(written.substr(incoming.size() + 12), "-Hello_worl") << written;
        // Unlike UCS-2 in UTF-8: its preview stays that of ISO-8859-15 alone.
        write(UCS2_ONE_OF_ONE_PDU);
        EXPECT_EQ(written.substr(incoming.size() + 12), utf8 ? "" : "-Hi_a") << written;
    }
}

TEST_F(ReceivedFile, StoreReceivedPduWritesThePduWhereTheSettingSays)
{
    // With 2 the PDU is kept for UCS-2 text converted to ISO, where letters can be lost as "?",
    // but not for GSM text or for UTF-8 output. With 3 a plain GSM message keeps it too, with 1 or
    // 0 it does not.
    struct {
        int store;
        const char *pdu;
        int incoming_utf8;
        bool written;
    } cases[] = {
        {2, UCS2_PDU, 0, true}, {2, GSM_PDU, 0, false}, {2, UCS2_PDU, 1, false},
        {3, GSM_PDU, 0, true},  {1, GSM_PDU, 0, false}, {0, GSM_PDU, 0, false},
    };
    global_settings.decode_unicode_text = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.store << " " << c.pdu);
        global_settings.store_received_pdu = c.store;
        global_settings.incoming_utf8 = c.incoming_utf8;
        std::string file = write(c.pdu);
        // The line feeds on both sides make this match a complete header line with the unchanged
        // PDU.
        EXPECT_EQ(file.find(std::string("\nPDU: ") + c.pdu + "\n") != std::string::npos, c.written) << file;
    }
}

TEST_F(ReceivedFile, AlphanumericSenderAndTurkishShiftTables)
{
    std::string file = write(ALPHANUMERIC_PDU);
    EXPECT_NE(file.find("From: Operator\n"), std::string::npos) << file;
    EXPECT_EQ(body(file), "Your balance");

    file = write(TURKISH_PDU);
    EXPECT_NE(file.find("Alphabet: UTF-8\n"), std::string::npos) << file;
    // The PDU carries a locking shift and no single shift, so the second language is -1 with an
    // empty name, hence the two blanks.
    EXPECT_NE(file.find("\nLanguage: Turkish (1)\nLanguage_ext:  (-1)\n"), std::string::npos) << file;
    EXPECT_EQ(body(file), "Merhaba");
}

TEST_F(ReceivedFile, PartOfAConcatenatedMessageIsWrittenOnItsOwnWithItsHeader)
{
    // Part 1 of 2 of message 0x42 with combining off.
    global_settings.internal_combine = 0;
    std::string file =
        write("0791534850020200440C9153481011111100006221520100000010050003420201A061391DF4769741");
    // Six octets with the length byte 05 in front: reference 42, 2 parts, part 1.
    EXPECT_NE(file.find("\nUDH-DATA: 05 00 03 42 02 01\n"), std::string::npos) << file;
    // The length byte 10 counts 16 septets. The 6 header octets take 48 bits, filled up to 7
    // septets, which leaves 9 for "Part one " and shows that the fill bit is skipped.
    EXPECT_EQ(body(file), "Part one ");
}

TEST_F(ReceivedFile, SenderCannotAddHeaderLines)
{
    // The alphanumeric sender "Ab", a line feed, "To:1".
    std::string file = write("0791534850020200040DD041B182FAD6C50000006221520100000002C834");
    // The line feed in the sender has become a blank, so "To:1" stays part of the value of From:.
    EXPECT_EQ(file.rfind("From: Ab To:1\n", 0), 0u) << file;
    EXPECT_EQ(file.find("\nTo:"), std::string::npos) << file;
    EXPECT_EQ(body(file), "Hi");
}

TEST_F(ReceivedFile, StatusReportGoesToTheReportDirectory)
{
    int result = -1;
    std::string file = write(REPORT_PDU, "", &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(written.rfind(report + "/LTE1.", 0), 0u) << written;
    EXPECT_NE(file.find("Alphabet: ISO\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\nUDH: no\n"), std::string::npos) << file;
    EXPECT_NE(file.find("Message_id: 5"), std::string::npos) << file;
    EXPECT_NE(log_text().find("SMS received (report, Message_id: 5, Status: 0,"), std::string::npos)
        << log_text();

    // An empty report directory sends the report to the incoming one. The result is still 1: it
    // tells the kind of message, not the place of its file.
    global_settings.report[0] = 0;
    write(REPORT_PDU, "", &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(written.rfind(incoming + "/", 0), 0u) << written;
}

TEST_F(ReceivedFile, PhonebookNameComesFromTheHeaderLine)
{
    // The name is the middle one of three fields, with or without quotes. In "+CMGR: 0,24" there
    // are two, and the length 24 must not be taken for a name.
    struct {
        const char *line;
        const char *name;
    } cases[] = {
        {"+CMGR: 1,\"Alice\",24", "Alice"},
        {"+CMGR: 1,,24", ""},
        {"+CMGR: 0,24", ""},
        {"+CMGR: 1,Bob,24", "Bob"},
        {"", ""},
    };
    for (const auto &c : cases) {
        // Uninitialised, so the rows that expect "" also prove that the function terminates the
        // buffer when it finds no name.
        char name[64];
        received_name_from_header(c.line, name, sizeof name);
        EXPECT_STREQ(name, c.name) << c.line;
    }
    std::string file = write(GSM_PDU, "+CMGR: 1,\"Alice\",24");
    EXPECT_NE(file.find("From_TOA: 91 international, ISDN/telephone\nName: Alice\nFrom_SMSC:"),
              std::string::npos)
        << file;
}

TEST_F(ReceivedFile, UndecodablePduIsWrittenWithItsExplanationAndMarker)
{
    // The PDU announces 11 septets, which need 10 octets, but only two follow.
    std::string file = write(CUT_PDU);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.rfind("Error: Cannot decode PDU, see text part for details.\n", 0), 0u) << file;
    EXPECT_NE(file.find(std::string("\nPDU: ") + CUT_PDU + "\nPos: "), std::string::npos) << file;
    EXPECT_NE(file.find("~here("), std::string::npos) << file;
    EXPECT_NE(body(file).find("Position "), std::string::npos) << file;

    global_settings.store_received_pdu = 0;
    file = write(CUT_PDU);
    // The error line at the top also contains "PDU", but followed by a comma, so the colon keeps
    // it from matching.
    EXPECT_EQ(file.find("PDU: "), std::string::npos) << file;
}

TEST_F(ReceivedFile, DateFilenameAndLeftOutHeaders)
{
    global_settings.date_filename = 2;
    translate_incoming = 1;
    // A bare "-" drops the header, while "-Von:" for From: only renames it and loses its dash.
    copy_text(header_translations[HDR_SUBJECT], TRANSLATION_SIZE, "-");
    copy_text(header_translations[HDR_FROM], TRANSLATION_SIZE, "-Von:");
    std::string file = write(GSM_PDU);
    EXPECT_EQ(file.find("Subject:"), std::string::npos) << file;
    EXPECT_EQ(file.find("Von: 358401234567\n"), 0u) << file;   // renamed, never dropped
    char today[16];
    time_t now = time(nullptr);
    strftime(today, sizeof today, "%Y-%m-%d", localtime(&now));
    EXPECT_EQ(written.rfind(incoming + "/LTE1." + today + ".", 0), 0u) << written;

    // A slash in the date format stays inside the one name.
    copy_text(global_settings.date_filename_format, FORMAT_TEXT, "%Y/%m");
    EXPECT_FALSE(write(GSM_PDU).empty());
    // Searches past the slash that ends the directory; another one would make the date part of the
    // path and point into a subdirectory.
    EXPECT_EQ(written.find('/', incoming.size() + 1), std::string::npos) << written;
}

TEST_F(ReceivedFile, NoFileAndAnEmptyNameWhenTheDirectoryIsUnusable)
{
    // Root ignores permissions: a regular file in the directory's place stops everyone.
    std::string blocked = dir + "/blocked";
    write_file(blocked, "not a directory\n");
    copy_text(global_settings.incoming, PATH_TEXT, blocked.c_str());
    int result = -1;
    EXPECT_EQ(write(GSM_PDU, "", &result), "");
    // 0 is also the result for an ordinary message, so the empty name is what tells the caller of
    // the failure.
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(written.empty());
    EXPECT_NE(log_text().find("Cannot create file " + blocked + "/LTE1."), std::string::npos) << log_text();
}

TEST_F(ReceivedFile, EveryFileIsCompleteAndUniqueAndNoTemporaryStays)
{
    std::vector<std::string> names;
    for (int i = 0; i < 50; i++) {
        write(GSM_PDU);
        names.push_back(written);
    }
    std::vector<std::string> listed = visible_names(incoming);
    EXPECT_EQ(listed.size(), 50u);
    // std::unique only finds equal neighbours, so the names must be sorted; it returns the end
    // when there was no duplicate.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
    for (const std::string &n : names)
        EXPECT_EQ(body(read_file(n)), "Hello world") << n;
    // Hidden temporaries included: nothing but the fifty files.
    DIR *d = opendir(incoming.c_str());
    int entries = 0;
    // readdir() also returns names that start with a dot, so only the directory's own two entries
    // are left out of the count.
    while (dirent *e = readdir(d))
        entries += strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0;
    closedir(d);
    EXPECT_EQ(entries, 50);
}

}   // namespace
