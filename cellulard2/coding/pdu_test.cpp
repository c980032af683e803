// SMS-SUBMIT building and SMS-DELIVER / SMS-STATUS-REPORT decoding.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "coding/charset.h"
#include "coding/pdu.h"
#include "coding/udh.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/text.h"

namespace {

// What decode_received_pdu filled, its length and its text.
struct decoded : decoded_pdu {
    int length = 0;
    std::string text;
};

decoded decode(const std::string &pdu, const char *mode = "new", int combine_binary = 1, int utf8 = 0)
{
    static char text[DECODE_TEXT_SIZE];
    decoded d;
    pdu_decode_options options;
    options.mode = mode;
    options.combine_binary = combine_binary;
    options.incoming_utf8 = utf8;
    d.length = decode_received_pdu(pdu.c_str(), options, d, text);
    d.text.assign(text, (size_t)d.length);
    return d;
}

std::string build(const char *to, const std::string &text, int alphabet, const char *udh = "",
                  int validity = -1, const char *mode = "new")
{
    char pdu[PDU_TEXT_SIZE];
    submit_options o;
    o.alphabet = alphabet;
    o.with_udh = udh[0] != 0;
    o.udh_data = udh;
    o.mode = mode;
    o.validity = validity;
    build_submit_pdu(to, text.data(), (int)text.size(), o, pdu);
    return pdu;
}

// A submit record of the given fields, the rest at their defaults.
submit_options with(std::function<void(submit_options &)> set)
{
    submit_options o;
    o.validity = 10;
    set(o);
    return o;
}

// The SMS-DELIVER that a recipient of this SMS-SUBMIT would get (same
// address, PID, DCS and user data), for decode-after-encode checks.
std::string deliver_from_submit(const std::string &submit)
{
    size_t p = 2 + 2 * std::stoul(submit.substr(0, 2), nullptr, 16);
    int first = (int)std::stoul(submit.substr(p, 2), nullptr, 16);
    p += 4;   // first octet, message reference
    int digits = (int)std::stoul(submit.substr(p, 2), nullptr, 16);
    std::string address = submit.substr(p, 4 + (digits + 1) / 2 * 2);
    p += address.size();
    std::string pid_dcs = submit.substr(p, 4);
    p += 6;   // PID, DCS, validity
    char deliver_first[3];
    snprintf(deliver_first, sizeof(deliver_first), "%02X", 0x04 | (first & 0x40));
    return std::string("00") + deliver_first + address + pid_dcs + "62122609300000" + submit.substr(p);
}

class Pdu : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_defaults();
        process_id = -1;
    }
    void TearDown() override { process_id = -1; }
};

TEST_F(Pdu, SubmitMatchesHandCheckedVectors)
{
    struct {
        const char *to;
        std::string text;
        int alphabet;
        const char *udh;
        int validity;
        const char *mode;
        const char *pdu;
    } rows[] = {
        // The classic "hellohello" example: international number, relative validity 0xAA.
        {"46708251358", "hellohello", 0, "", 0xAA, "new", "0011000B916407281553F80000AA0AE8329BFD4697D9EC37"},
        {"46708251358", "hellohello", 0, "", 0xAA, "old", "11000B916407281553F80000AA0AE8329BFD4697D9EC37"},
        // Extension character: escape and code packed as two septets.
        {"123", "\x1B\x65", 0, "", 255, "new", "001100039121F30000FF029B32"},
        // Concatenation header with one fill bit before the septets.
        {"123", "Hi", 0, "05 00 03 2A 02 01", 255, "new", "005100039121F30000FF090500032A02019069"},
        // UCS-2 and 8-bit data.
        {"123", std::string("\x04\x1F\x04\x40", 4), 2, "", 255, "new", "001100039121F30008FF04041F0440"},
        {"123", std::string("\x01\x02\xFF", 3), 1, "05 00 03 01 02 02", 255, "new",
         "005100039121F30004FF090500030102020102FF"},
        // A destination with "s" is written with the type 0x81.
        {"s0401234567", "A", 0, "", 255, "new", "0011000A8140103254760000FF0141"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(build(r.to, r.text, r.alphabet, r.udh, r.validity, r.mode), r.pdu) << r.pdu;
}

TEST_F(Pdu, SubmitFlagsPidAndDataCoding)
{
    char pdu[PDU_TEXT_SIZE];
    struct {
        const char *text;
        submit_options options;
        const char *pdu;
    } rows[] = {
        // flash, report, reject duplicates, reply path, replace 3, reference 7.
        {"A", with([](submit_options &o) {
             o.flash = o.report = o.reject_duplicates = o.reply_path = 1;
             o.replace = 3;
             o.message_reference = 7;
         }),
         "00B5070191F143F00A0141"},
        // Class 2 and an explicit DCS that wins over the computed one; a reference
        // outside 0..255 is written as 0.
        {"A", with([](submit_options &o) {
             o.message_reference = 300;
             o.message_class = 2;
         }),
         "0011000191F100120A0141"},
        {"A", with([](submit_options &o) {
             o.message_class = 2;
             o.dcs = 0xF4;
         }),
         "0011000191F100F40A0141"},
        // Ping: short message type 0; to SIM: PID 7F with class 2.
        {"", with([](submit_options &o) {
             o.report = 1;
             o.ping = 1;
         }),
         "0031000191F140000A00"},
        {"\x01", with([](submit_options &o) {
             o.alphabet = 1;
             o.system_message = 2;
         }),
         "0011000191F17FF60A0101"},
        // The default validity stands in for a missing one, 255 for a bad default.
        {"A", with([](submit_options &o) {
             o.validity = -1;
             o.default_validity = 0xAA;
         }),
         "0011000191F10000AA0141"},
        {"A", with([](submit_options &o) {
             o.validity = -1;
             o.default_validity = 300;
         }),
         "0011000191F10000FF0141"},
    };
    for (const auto &r : rows) {
        build_submit_pdu("1", r.text, (int)strlen(r.text), r.options, pdu);
        EXPECT_STREQ(pdu, r.pdu);
    }
}

TEST_F(Pdu, ServiceCentreInPduOnlyWithSmscPdu)
{
    char pdu[PDU_TEXT_SIZE];
    submit_options o = with([](submit_options &o) {
        o.smsc_pdu = 1;
        o.modem_smsc = "358401234";
    });
    build_submit_pdu("1", "A", 1, o, pdu);
    EXPECT_EQ(std::string(pdu).substr(0, 14), "069153481032F4");
    // The message's own centre wins over the modem's.
    o.smsc = "4412";
    build_submit_pdu("1", "A", 1, o, pdu);
    EXPECT_EQ(std::string(pdu).substr(0, 8), "03914421");
    o.smsc_pdu = 0;
    build_submit_pdu("1", "A", 1, o, pdu);
    EXPECT_EQ(std::string(pdu).substr(0, 2), "00");
}

TEST_F(Pdu, SubmitRefusesWhatDoesNotFit)
{
    char pdu[PDU_TEXT_SIZE];
    auto fits = [](int alphabet, int with_udh, const char *udh) {
        submit_options o;
        o.alphabet = alphabet;
        o.with_udh = with_udh;
        o.udh_data = udh;
        o.validity = 1;
        return o;
    };
    std::string t161(161, 'a'), t155(155, 'a'), d141(141, 'x');
    EXPECT_EQ(build_submit_pdu("1", t161.data(), 161, fits(0, 0, ""), pdu), -1);
    EXPECT_STREQ(pdu, "");
    // 155 characters and a six-octet header need 162 septets.
    EXPECT_EQ(build_submit_pdu("1", t155.data(), 155, fits(0, 1, "05 00 03 01 02 01"), pdu), -1);
    EXPECT_EQ(build_submit_pdu("1", d141.data(), 141, fits(1, 0, ""), pdu), -1);
    EXPECT_EQ(build_submit_pdu("123456789012345678901", "a", 1, fits(0, 0, ""), pdu), -1);
    EXPECT_EQ(build_submit_pdu("1", "a", 1, fits(0, 1, "05 00 03 ZZ"), pdu), -1);
    std::string t160(160, 'a');
    EXPECT_GT(build_submit_pdu("1", t160.data(), 160, fits(0, 0, ""), pdu), 0);
}

TEST_F(Pdu, NumberTypeRules)
{
    struct {
        const char *international, *national;
        int toa_unknown;
        const char *number;
        int explicit_type, want;
    } rows[] = {
        {"", "", 0, "358401234", -1, 0x91},     {"358,46", "", 0, "358401234", -1, 0x91},
        {"358,46", "", 0, "0401234", -1, 0xA1}, {"358,46", "", 1, "0401234", -1, 0x81},
        {"", "0", 0, "0401234", -1, 0xA1},      {"", "0", 0, "358401234", -1, 0x91},
        {"", "", 0, "0401234", 0, 0x81},        {"", "", 0, "0401234", 1, 0x91},
        {"358", "", 0, "358401234", 2, 0xA1},
    };
    for (const auto &r : rows) {
        char international[64], national[64];
        parse_prefix_list(r.international, international, sizeof(international), 24);
        parse_prefix_list(r.national, national, sizeof(national), 24);
        number_type_options options;
        options.international_prefixes = international;
        options.national_prefixes = national;
        options.national_toa_unknown = r.toa_unknown;
        int preset = 0x91;
        EXPECT_EQ(select_number_type(&preset, r.number, r.explicit_type, options), r.want) << r.number;
        EXPECT_EQ(preset, r.want);
    }
    int preset = 0x81;   // an "s" destination: the prefix rules do not apply
    EXPECT_EQ(select_number_type(&preset, "0401234", -1, number_type_options()), 0x81);
    EXPECT_EQ(select_number_type(nullptr, "0401234", 1, number_type_options()), 0x91);
}

// An alphanumeric sender comes in the character set the caller asks for.
TEST_F(Pdu, AlphanumericSenderInTheCallersCharacterSet)
{
    const char *pdu = "000402D07B000062122609300000"
                      "0141";   // sender: the GSM code of a-umlaut
    EXPECT_STREQ(decode(pdu, "new", 1, 1).sender, "\xC3\xA4");
    EXPECT_STREQ(decode(pdu, "new", 1, 0).sender, "\xE4");
}

TEST_F(Pdu, DeliverVectors)
{
    // A well-known SMS-DELIVER: service centre +31624000000, sender +31641600986.
    decoded d = decode("07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07");
    EXPECT_EQ(d.decoding_error, 0) << d.text;
    EXPECT_STREQ(d.smsc, "31624000000");
    EXPECT_STREQ(d.sender, "31641600986");
    EXPECT_STREQ(d.toa, "91 international, ISDN/telephone");
    EXPECT_STREQ(d.date, "02-08-26");
    EXPECT_STREQ(d.time, "19:37:41");
    EXPECT_EQ(d.alphabet, -1);
    EXPECT_EQ(d.text, "How are you?");
    EXPECT_EQ(d.replace, -1);
    EXPECT_EQ(d.with_udh, 0);

    // The same PDU without its service-centre field is found in the other mode.
    decoded old = decode("040B911346610089F60000208062917314080CC8F71D14969741F977FD07", "new");
    EXPECT_EQ(old.decoding_error, 0) << old.text;
    EXPECT_EQ(old.text, "How are you?");
    EXPECT_STREQ(old.smsc, "");

    // UCS-2 text.
    decoded u = decode("00040B915321416385F700086221129000004000C041F044004380432043504 42");
    EXPECT_EQ(u.decoding_error, 1);   // a blank inside is not hex
    u = decode("00040B915321416385F70008622112900000400C041F04400438043204350442");
    EXPECT_EQ(u.decoding_error, 0) << u.text;
    EXPECT_EQ(u.alphabet, 2);
    EXPECT_STREQ(u.sender, "35121436587");
    EXPECT_EQ(u.text, std::string("\x04\x1F\x04\x40\x04\x38\x04\x32\x04\x35\x04\x42", 12));

    // Alphanumeric sender "Info", 8-bit class 0 (flash) data, replace type 1.
    decoded a = decode("000407D049B7F90D41F4622112900000400201FF");
    EXPECT_EQ(a.decoding_error, 0) << a.text;
    EXPECT_STREQ(a.sender, "Info");
    EXPECT_STREQ(a.toa, "D0 alphanumeric, unknown");
    EXPECT_EQ(a.alphabet, 1);
    EXPECT_EQ(a.flash, 1);
    EXPECT_EQ(a.replace, 1);
    EXPECT_EQ(a.text, std::string("\x01\xFF", 2));
}

TEST_F(Pdu, ConcatenatedDeliverAndBinaryCombining)
{
    // 7-bit part 1 of 2, 8-bit reference 0x2A, status report requested.
    decoded d = decode("0064039121F30000622112900000400905000"
                       "32A02019069");
    EXPECT_EQ(d.decoding_error, 0) << d.text;
    EXPECT_EQ(d.with_udh, 1);
    EXPECT_EQ(d.report_request, 1);
    EXPECT_STREQ(d.udh, "05 00 03 2A 02 01");
    EXPECT_STREQ(d.udh_type, "Length=5, [00]Concatenated short messages, 8-bit reference number");
    EXPECT_EQ(d.text, "Hi");

    // 8-bit part with a 16-bit reference: split off with combining, kept in the data without.
    const std::string binary = "0044039121F30004622112900000400806080412340201AB";
    decoded b = decode(binary);
    EXPECT_STREQ(b.udh, "06 08 04 12 34 02 01");
    EXPECT_EQ(b.text, "\xAB");
    decoded raw = decode(binary, "new", 0);
    EXPECT_STREQ(raw.udh, "");
    EXPECT_STREQ(raw.udh_type, "");
    EXPECT_EQ(raw.with_udh, 1);
    EXPECT_EQ(raw.text, std::string("\x06\x08\x04\x12\x34\x02\x01\xAB", 8));
}

TEST_F(Pdu, StatusReport)
{
    decoded d = decode("0006D60B911326880736F4111011719551401110117195714000");
    EXPECT_EQ(d.decoding_error, 0) << d.text;
    EXPECT_EQ(d.is_report, 1);
    EXPECT_EQ(d.alphabet, 0);
    EXPECT_STREQ(d.sender, "31628870634");
    EXPECT_STREQ(d.date, "11-01-11");
    EXPECT_STREQ(d.time, "17:59:15");
    EXPECT_EQ(d.text, "SMS STATUS REPORT\nMessage_id: 214\nDischarge_timestamp: 11-01-11 17:59:17\n"
                      "Status: 0,Ok,short message received by the SME");
    decoded failed = decode("06D60B911326880736F4111011719551401110117195714046", "old");
    EXPECT_EQ(failed.decoding_error, 0) << failed.text;
    EXPECT_NE(failed.text.find("Status: 70,Error,SM validity period expired"), std::string::npos);
}

TEST_F(Pdu, BrokenPdusGiveAClearError)
{
    struct {
        const char *pdu;
        const char *text;
    } rows[] = {
        {"", "Position 1: PDU is empty."},
        {"00XY11", "Position 3,2: Invalid character(s) in PDU."},
        {"0004B", "Position 5: PDU has an odd number of characters."},
        {"0004", "PDU is too short"},
        {"00040B9153214163", "PDU is too short"},
        {"00040B915321416385F70000622112900000400A4141", "the user data has 2 of 9 octets"},
        {"00010B915321416385F70000", "Unsupported message type 1"},
        {"0044039121F30000622112900000400409414141", "User data header length 9 exceeds the user data"},
        {"0004039121F300246221129000004001FF", "Compressed text is not supported"},
    };
    for (const auto &r : rows) {
        decoded d = decode(r.pdu);
        EXPECT_EQ(d.decoding_error, 1) << r.pdu;
        EXPECT_NE(d.text.find(r.text), std::string::npos) << r.pdu << " -> " << d.text;
        EXPECT_EQ(d.text.compare(0, 9, "Position "), 0) << d.text;
    }
    // Extra octets after the user data: decoded, with a warning.
    decoded extra = decode("0004039121F30000622112900000400141AAAA");
    EXPECT_EQ(extra.decoding_error, 0) << extra.text;
    EXPECT_EQ(extra.text, "A");
    EXPECT_STREQ(extra.warnings, "Warning: 2 octets after the user data were not used.\n");
}

TEST_F(Pdu, TruncationsOfAValidPduNeverCrashOrSucceedWrongly)
{
    const std::string full = "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07";
    for (size_t cut = 0; cut < full.size(); cut += 2) {
        decoded d = decode(full.substr(0, cut));
        if (!d.decoding_error) {
            EXPECT_NE(d.text, "How are you?") << cut;
        }
    }
}

TEST_F(Pdu, EncodeThenDecodeRoundTrip)
{
    std::mt19937 random(12345);
    const std::string repertoire = std::string("@\x01\x02\x03\x10\x1C") + "AZaz09 .,!?" + "\x7B\x7F";
    const char *const extensions[] = {"\x1B\x65", "\x1B\x3C", "\x1B\x3E", "\x1B\x28", "\x1B\x29",
                                      "\x1B\x3D", "\x1B\x14", "\x1B\x40", "\x1B\x2F"};
    const char *const headers[] = {"",
                                   "05 00 03 2A 02 01",
                                   "06 08 04 12 34 02 01",
                                   "03 24 01 01",
                                   "06 25 01 01 24 01 01",
                                   "0B 00 03 2A 02 01 25 01 01 24 01 01"};
    for (int round = 0; round < 400; round++) {
        const char *udh = headers[round % 6];
        int header_septets = udh[0] ? ((int)(strlen(udh) + 1) / 3 * 8 + 6) / 7 : 0;
        int room = 160 - header_septets;
        std::string text;
        int want = (int)(random() % (unsigned)(room + 1));
        while ((int)text.size() < want) {
            if (random() % 5 == 0 && (int)text.size() + 2 <= want)
                text += extensions[random() % 9];
            else
                text += repertoire[random() % repertoire.size()];
        }
        std::string submit = build("358401234567", text, 0, udh);
        ASSERT_FALSE(submit.empty()) << round;
        decoded d = decode(deliver_from_submit(submit));
        ASSERT_EQ(d.decoding_error, 0) << d.text;
        EXPECT_EQ(d.text, text) << round;
        EXPECT_STREQ(d.udh, udh);
        EXPECT_STREQ(d.sender, "358401234567");
    }
    for (int alphabet : {1, 2}) {
        std::string data;
        for (int i = 0; i < 134; i++)
            data += (char)(random() & 0xFF);
        decoded d = decode(deliver_from_submit(build("1", data, alphabet, "05 00 03 2A 02 01")));
        EXPECT_EQ(d.text, data);
        EXPECT_EQ(d.alphabet, alphabet);
    }
}

TEST_F(Pdu, CleanPduTextAndSubmitNumber)
{
    char out[16];
    EXPECT_EQ(clean_pdu_text(out, sizeof(out), "PDU: 00 11 ab\r\n"), 1);
    EXPECT_STREQ(out, "0011AB");
    EXPECT_EQ(clean_pdu_text(out, 4, "001122"), 0);

    char number[100];
    EXPECT_EQ(
        submit_pdu_number(number, sizeof(number), "0011000B916407281553F80000AA0AE8329BFD4697D9EC37", "new"),
        1);
    EXPECT_STREQ(number, "46708251358");
    EXPECT_EQ(submit_pdu_number(number, sizeof(number), "0011000B9164", "new"), 0);
    EXPECT_EQ(submit_pdu_number(number, sizeof(number), "0004", "new"), 0);
    EXPECT_EQ(
        submit_pdu_number(number, sizeof(number), "11000B916407281553F80000AA0AE8329BFD4697D9EC37", "old"),
        1);
    EXPECT_STREQ(number, "46708251358");
}

TEST_F(Pdu, Gsm7Hex)
{
    char hex[64], text[64];
    EXPECT_EQ(encode_gsm7_hex("hellohello", hex, sizeof(hex), 0), 18);
    EXPECT_STREQ(hex, "E8329BFD4697D9EC37");
    decode_gsm7_hex(hex, text, sizeof(text), 0);
    EXPECT_STREQ(text, "hellohello");
    // Seven characters: the spare bits are a CR, dropped again.
    encode_gsm7_hex("*100#ab", hex, sizeof(hex), 0);
    decode_gsm7_hex(hex, text, sizeof(text), 0);
    EXPECT_STREQ(text, "*100#ab");
    decode_gsm7_hex("ABC", text, sizeof(text), 0);
    EXPECT_STREQ(text, "ERROR");
    decode_gsm7_hex("ZZ", text, sizeof(text), 0);
    EXPECT_STREQ(text, "ERROR");
    // The character set is the caller's: UTF-8 or ISO-8859-15 on either side.
    encode_gsm7_hex("€5", hex, sizeof(hex), 1);
    decode_gsm7_hex(hex, text, sizeof(text), 1);
    EXPECT_STREQ(text, "€5");
    decode_gsm7_hex(hex, text, sizeof(text), 0);
    EXPECT_STREQ(text, "\xA4"
                       "5");
    encode_gsm7_hex("\xA4"
                    "5",
                    text, sizeof(text), 0);
    EXPECT_STREQ(text, hex);
}

TEST_F(Pdu, ExplainToa)
{
    char out[DECODE_TOA_SIZE];
    struct {
        const char *text;
        int value;
        const char *want;
        int ret;
    } rows[] = {
        {nullptr, 0x91, "91 international, ISDN/telephone", 0x91},
        {"A1", 0, "A1 national, ISDN/telephone", 0xA1},
        {nullptr, 0xC9, "C9 subsciber, private", 0xC9},
        {nullptr, 0xDA, "DA alphanumeric, ERMES", 0xDA},
        {nullptr, 0xF2, "F2 reserved, reserved", 0xF2},
        {nullptr, 0x80, "80 unknown, unknown", 0x80},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(explain_toa(out, r.text, r.value), r.ret);
        EXPECT_STREQ(out, r.want);
    }
}

}   // namespace
