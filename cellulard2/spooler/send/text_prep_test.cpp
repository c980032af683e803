// Text preparation and part planning of outgoing files, on real files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/process.h"
#include "foundation/settings.h"
#include "spooler/state/handler_state.h"
#include "spooler/msgfiles/outgoing_read.h"
#include "spooler/send/send_file.h"
#include "spooler/send/send_prep_test_support.h"
#include "spooler/send/text_prep.h"

namespace {

class TextPrep : public send_prep_test {
protected:
    std::string text() const { return std::string(request->text_buffer, (size_t)request->text_length); }
    std::string notes() const { return request->conversion_notes ? request->conversion_notes : ""; }
};

TEST_F(TextPrep, Utf8TextGoesAsGsmOrUcs2)
{
    prepare("Alphabet: UTF-8\n", "Hello {world} €");
    EXPECT_EQ(request->result, 0);
    EXPECT_EQ(request->header.alphabet, -1);
    EXPECT_EQ(plan.parts, 1);
    EXPECT_EQ(text(), "Hello \x1B\x28world\x1B\x29 \x1B\x65");

    struct {
        int notice_ucs2;
        bool summary, per_character;
    } rows[] = {{2, true, true}, {1, true, false}, {0, false, false}};
    for (const auto &row : rows) {
        device_settings[0].notice_ucs2 = row.notice_ucs2;
        prepare("Alphabet: UTF-8\n", "Hello Ж");
        EXPECT_EQ(request->result, 0);
        EXPECT_EQ(request->header.alphabet, 2);
        EXPECT_EQ(plan.max_length, 140);
        EXPECT_EQ(text(), std::string("\0H\0e\0l\0l\0o\0 \x04\x16", 14));
        EXPECT_EQ(notes().find("NOTICE: 1 characters outside the GSM alphabet, converting to UCS2\n") !=
                      std::string::npos,
                  row.summary);
        EXPECT_EQ(notes().find("NOTICE: Cannot convert 7. character Ж") != std::string::npos,
                  row.per_character);
    }
}

TEST_F(TextPrep, PartPlans)
{
    struct {
        const char *headers;
        int length;
        int result, parts, reserve, capacity, escape_aware;
    } rows[] = {
        {"Alphabet: GSM\nAutosplit: 3\n", 160, 0, 1, 0, 160, 0},
        {"Alphabet: GSM\nAutosplit: 3\n", 161, 0, 2, 7, 153, 1},
        {"Alphabet: GSM\nAutosplit: 1\n", 321, 0, 3, 0, 160, 1},
        {"Alphabet: GSM\nAutosplit: 2\n", 400, 0, 3, 4, 156, 1},
        {"Alphabet: GSM\nAutosplit: 2\n", 1600, 0, 11, 6, 154, 1},
        {"Alphabet: GSM\nAutosplit: 2\n", 16000, 0, 106, 8, 152, 1},
        {"Alphabet: GSM\nAutosplit: 2\n", 39016, -2, 0, 8, 152, 1},
        {"Alphabet: GSM\nAutosplit: 0\n", 200, 0, 1, 0, 160, 0},
        {"Alphabet: UCS2\nAutosplit: 2\n", 300, 0, 3, 8, 132, 1},
        {"Alphabet: UCS2\nAutosplit: 3\n", 300, 0, 3, 6, 134, 1},
        {"Alphabet: UCS2\nAutosplit: 3\n", 39016, -2, 0, 6, 134, 0},   // 292 parts
    };
    for (const auto &row : rows) {
        handler_state.concatenation_reference = 41;
        prepare(row.headers, std::string((size_t)row.length, 'a'));
        SCOPED_TRACE(std::string(row.headers) + std::to_string(row.length));
        EXPECT_EQ(request->result, row.result) << request->fail_reason;
        EXPECT_EQ(plan.parts, row.parts);
        if (row.result == 0) {
            EXPECT_EQ(plan.reserve, row.reserve);
            EXPECT_EQ(plan.part_capacity, row.capacity);
            EXPECT_EQ(plan.escape_aware, row.escape_aware);
            bool concatenated = strstr(row.headers, "Autosplit: 3") && row.parts > 1;
            EXPECT_EQ(handler_state.concatenation_reference, concatenated ? 42 : 41);
        }
    }
}

TEST_F(TextPrep, RefusalsCarryTheirReason)
{
    struct {
        const char *headers;
        std::string body;
        const char *reason;
    } rows[] = {
        {"", "", "No text"},
        {"Alphabet: GSM\nAutosplit: 2\n", std::string(39016, 'a'), "Too long text"},
        {"Alphabet: UTF-8\n", std::string(20000, 'a') + "Ж", "Too long text"},
        {"Alphabet: UTF-8\n", std::string(20000, '{'), "Too long text"},   // 40000 codes
        {"Alphabet: UTF-8\nLanguage: Turkish\n", "Ж", "Failure with language shift tables"},
        {"UDH-DATA: 05 00 03 2A 02\nAlphabet: GSM\n", "abc", "Incorrect UDH-DATA"},
        {"UDH-DATA: 05 00 03 2A 02 XY\nAlphabet: GSM\n", "abc", "Incorrect UDH-DATA"},
        {"Binary: yes\nUDH-DATA: 04 00 03 2A 02 01\n", "abc", "Incorrect UDH-DATA"},
        {"Binary: yes\n", "", "No data"},
        {"Binary: yes\nAutosplit: 0\n", std::string(141, 'x'), "Too long data for single part sending"},
        {"Binary: yes\nSystem_message: yes\n", std::string(141, 'x'), "Too long data for system message"},
        {"Binary: yes\nAutosplit: 3\n", std::string(34300, 'x'), "Too long text"},   // 256 parts
        {"Hex: yes\nAlphabet: GSM\n", "ZZ\n", "Hex conversion error"},
    };
    for (const auto &row : rows) {
        prepare(row.headers, row.body);
        SCOPED_TRACE(row.headers);
        EXPECT_EQ(request->result, -2);
        EXPECT_EQ(plan.parts, 0);
        EXPECT_NE(strstr(request->fail_reason, row.reason), nullptr) << request->fail_reason;
    }
}

// Autosplit 0 sends the first part's worth and says in the file how much was left out.
TEST_F(TextPrep, SinglePartSendingCutsTheTextWithANotice)
{
    std::string ucs2;
    for (int i = 0; i < 80; i++)
        ucs2 += std::string("\x04\x16", 2);
    struct {
        const char *headers;
        std::string body;
        int capacity;
        const char *notice;
    } rows[] = {
        {"Alphabet: GSM\nAutosplit: 0\n", std::string(200, 'a'), 160,
         "NOTICE: 40 characters not sent (Autosplit: 0)\n"},
        {"Alphabet: GSM\nAutosplit: 0\n", std::string(160, 'a'), 160, nullptr},
        // The tail holds 5 extension characters of two codes each.
        {"Alphabet: UTF-8\nAutosplit: 0\n", std::string(160, 'a') + "{{{{{", 160,
         "NOTICE: 5 characters not sent"},
        {"Alphabet: UCS2\nAutosplit: 0\n", ucs2, 140, "NOTICE: 10 characters not sent"},
        // A header of the file's own takes its room from the one part.
        {"UDH-DATA: 05 00 03 2A 02 01\nAlphabet: GSM\n", std::string(155, 'a'), 153,
         "NOTICE: 2 characters not sent"},
    };
    for (const auto &row : rows) {
        prepare(row.headers, row.body);
        SCOPED_TRACE(row.headers);
        EXPECT_EQ(request->result, 0) << request->fail_reason;
        EXPECT_EQ(plan.parts, 1);
        EXPECT_EQ(plan.part_capacity, row.capacity);
        if (row.notice)
            EXPECT_NE(notes().find(row.notice), std::string::npos) << notes();
        else
            EXPECT_EQ(notes(), "");
    }
}

TEST_F(TextPrep, ReadyPduMustFitWhole)
{
    strcpy(device_settings[0].text_is_pdu_key, "358401234567");
    prepare("Text_is_pdu: yes\n", "PDU: " + std::string(1022, '0') + "\n");
    EXPECT_EQ(request->result, 0) << request->fail_reason;
    EXPECT_EQ(plan.parts, 1);
    prepare("Text_is_pdu: yes\n", std::string(1024, '0'));
    EXPECT_EQ(request->result, -2);
    EXPECT_STREQ(request->fail_reason, "Too long PDU");
}

TEST_F(TextPrep, LanguageShiftHeader)
{
    prepare("Alphabet: UTF-8\nLanguage: Turkish\n", "Ğğ " + std::string(149, 'a'));
    EXPECT_EQ(request->result, 0) << request->fail_reason;
    EXPECT_EQ(request->header.language, 1);
    EXPECT_EQ(request->header.language_ext, 1);
    EXPECT_STREQ(request->header.udh_data, "06 25 01 01 24 01 01");
    EXPECT_EQ(request->header.with_udh, 1);
    EXPECT_EQ(plan.language_udh_size, 8);
    EXPECT_EQ(plan.parts, 1);
    EXPECT_EQ(plan.part_capacity, 152);
    EXPECT_EQ(text().substr(0, 4), "\x0B\x0C a");   // Turkish locking codes, no escapes

    prepare("Alphabet: UTF-8\nLanguage_ext: Spanish\n", "canción");
    EXPECT_STREQ(request->header.udh_data, "03 24 01 02");
    EXPECT_EQ(plan.language_udh_size, 5);
    EXPECT_EQ(text(), "canci\x1B\x6Fn");

    // With autosplit 2 a shift-coded text is split without numbering.
    prepare("Alphabet: UTF-8\nLanguage: Turkish\nAutosplit: 2\n", std::string(300, 'a'));
    EXPECT_EQ(request->header.autosplit, 1);
    EXPECT_EQ(plan.parts, 2);
    EXPECT_EQ(plan.part_capacity, 152);

    // The file's own header keeps its elements, the shift elements follow.
    prepare("Alphabet: UTF-8\nLanguage: Turkish\nUDH-DATA: 04 05 02 0B 84\n", "ğ");
    EXPECT_EQ(request->result, 0) << request->fail_reason;
    EXPECT_STREQ(request->header.udh_data, "0A 05 02 0B 84 25 01 01 24 01 01");
    EXPECT_EQ(plan.reserve, 13);
}

TEST_F(TextPrep, Ucs2IsNeverShiftConverted)
{
    const std::string ucs2("\x04\x16\x00\x61", 4);
    prepare("Alphabet: UCS2\nLanguage: Turkish\n", ucs2);
    EXPECT_EQ(request->result, 0) << request->fail_reason;
    EXPECT_EQ(request->header.alphabet, 2);
    EXPECT_EQ(text(), ucs2);
    EXPECT_STREQ(request->header.udh_data, "");
    EXPECT_EQ(plan.language_udh_size, 0);
}

TEST_F(TextPrep, IsoTextIsConvertedWhileReadingAndPreviewed)
{
    global_settings.filename_preview = 20;
    prepare("", "Price: 5 € [net]");
    EXPECT_EQ(request->result, 0) << request->fail_reason;
    EXPECT_EQ(request->header.alphabet, -1);
    EXPECT_EQ(text(), "Price: 5 \x1B\x65 \x1B\x3Cnet\x1B\x3E");
    ASSERT_NE(request->preview_text, nullptr);
    EXPECT_STREQ(request->preview_text, "Price: 5 \xA4 [net]");
}

TEST_F(TextPrep, BinaryWithHeaderAndSplit)
{
    prepare("Binary: yes\nUDH-DATA: 02 70 00\n", std::string(10, 'x'));
    EXPECT_EQ(request->result, 0) << request->fail_reason;
    EXPECT_EQ(text(), std::string("\x02\x70\x00", 3) + std::string(10, 'x'));
    EXPECT_STREQ(request->header.udh_data, "");
    EXPECT_EQ(request->header.with_udh, 1);

    handler_state.concatenation_reference = 255;
    prepare("Binary: yes\nAutosplit: 3\n", std::string(141, 'x'));
    EXPECT_EQ(plan.parts, 2);
    EXPECT_EQ(plan.part_capacity, 134);
    EXPECT_EQ(request->header.autosplit, 3);
    EXPECT_EQ(handler_state.concatenation_reference, 0);
}

}   // namespace
