// Part assembly, and whole messages through preparation, assembly, the PDU
// builder and back through the decoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coding/charset.h"
#include "coding/pdu.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "spooler/state/handler_state.h"
#include "spooler/msgfiles/outgoing_read.h"
#include "spooler/send/part_assembly.h"
#include "spooler/send/send_file.h"
#include "spooler/send/send_prep_test_support.h"
#include "spooler/send/text_prep.h"

namespace {

struct built_part {
    std::string data;
    std::string udh;
};

class PartAssembly : public send_prep_test {
protected:
    // Prepares the file and builds every part as the sender's loop does.
    std::vector<built_part> parts(const std::string &headers, const std::string &body)
    {
        prepare(headers, body);
        send_request &r = *request;
        std::vector<built_part> out;
        for (int n = 0; n < plan.parts; n++) {
            build_part(r, plan, n);
            if (n == 0 && r.header.alphabet == 1 && plan.parts >= 2 && r.own_udh &&
                !add_concatenation_to_own_udh(r, plan)) {
                out.push_back({"REFUSED", ""});
                break;
            }
            out.push_back({std::string(r.part_buffer, (size_t)r.part_length), r.header.udh_data});
        }
        return out;
    }
};

TEST_F(PartAssembly, TextNumbering)
{
    std::vector<built_part> p = parts("Alphabet: GSM\nAutosplit: 2\n", std::string(400, 'a'));
    ASSERT_EQ(p.size(), 3u);
    for (size_t i = 0; i < p.size(); i++) {
        EXPECT_EQ(p[i].data.substr(0, 4), std::to_string(i + 1) + "/3 ");
        EXPECT_LE(p[i].data.size(), 160u);
        EXPECT_EQ(p[i].udh, "");
    }
    p = parts("Alphabet: GSM\nAutosplit: 2\n", std::string(1600, 'a'));
    ASSERT_EQ(p.size(), 11u);
    EXPECT_EQ(p[0].data.substr(0, 6), "1/11  ");
    EXPECT_EQ(p[10].data.substr(0, 6), "11/11 ");

    p = parts("Alphabet: UCS2\nAutosplit: 2\n", std::string(300, 'b'));
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].data.size(), 140u);
    EXPECT_EQ(p[1].data.size(), 140u);
    EXPECT_EQ(p[2].data.size(), 8u + 36u);
    EXPECT_EQ(p[0].data.substr(0, 8), std::string("\0"
                                                  "1\0/\0"
                                                  "3\0 ",
                                                  8));
}

TEST_F(PartAssembly, ConcatenationHeaders)
{
    handler_state.concatenation_reference = 41;
    std::vector<built_part> p = parts("Alphabet: GSM\nAutosplit: 3\n", std::string(161, 'a'));
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].udh, "05 00 03 2A 02 01");
    EXPECT_EQ(p[0].data.size(), 153u);
    EXPECT_EQ(p[1].udh, "05 00 03 2A 02 02");
    EXPECT_EQ(p[1].data.size(), 8u);

    handler_state.concatenation_reference = 41;
    p = parts("Alphabet: UTF-8\nAutosplit: 3\nLanguage: Turkish\n", std::string(161, 'a'));
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].udh, "0B 00 03 2A 02 01 25 01 01 24 01 01");
    EXPECT_EQ(p[1].udh, "0B 00 03 2A 02 02 25 01 01 24 01 01");
    EXPECT_EQ(p[0].data.size(), 146u);
}

TEST_F(PartAssembly, BinaryWithItsOwnHeader)
{
    handler_state.concatenation_reference = 6;
    std::string data = std::string("\x02\x70\x00", 3) + std::string(197, 'd');
    std::vector<built_part> p = parts("Binary: yes\nAutosplit: 3\n", data);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].data.substr(0, 8), std::string("\x07\x70\x00\x00\x03\x07\x02\x01", 8));
    EXPECT_EQ(p[0].data.size(), 139u);
    EXPECT_EQ(p[0].udh, "");
    EXPECT_EQ(p[1].udh, "05 00 03 07 02 02");
    EXPECT_EQ(p[1].data, std::string(66, 'd'));

    p = parts("Binary: yes\nAutosplit: 3\n", "\x90" + std::string(199, 'd'));
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].data, "REFUSED");
}

TEST_F(PartAssembly, ReadyPduIsHandedOnCleaned)
{
    strcpy(device_settings[0].text_is_pdu_key, "358401234567");
    std::vector<built_part> p =
        parts("Text_is_pdu: yes\n", "PDU: 0011000B916407281553F80000AA0AE8329BFD4697D9EC37\n");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].data, "0011000B916407281553F80000AA0AE8329BFD4697D9EC37");
}

// Every part through the PDU builder and, as the recipient gets it, back
// through the decoder: the joined text is the file's text.
TEST_F(PartAssembly, MessagesSurviveTheAirInterface)
{
    struct {
        const char *headers;
        std::string body;
        int parts;
    } rows[] = {
        {"Alphabet: UTF-8\nAutosplit: 3\n",
         std::string(152, 'x') + "€[]{}~^|\\" + std::string(150, 'y') + "€", 3},
        {"Alphabet: UTF-8\nAutosplit: 1\n", std::string(159, 'x') + "{" + std::string(10, 'z'), 2},
        {"Alphabet: UTF-8\nAutosplit: 3\n", std::string(100, 'x') + "Жжж" + std::string(100, 'y'), 4},
        {"Alphabet: UTF-8\nAutosplit: 3\n", std::string(66, 'x') + "😀" + std::string(70, 'y'), 3},
        {"Alphabet: UTF-8\nAutosplit: 2\n", "Ж" + std::string(64, 'x') + "😀😀" + std::string(70, 'y'), 3},
        {"Alphabet: UTF-8\nAutosplit: 3\nLanguage: Turkish\n",
         std::string(140, 'a') + "ĞğŞş€{" + std::string(40, 'b'), 2},
        {"Alphabet: UTF-8\nAutosplit: 3\nLanguage: Hindi\n", "नमस्ते १२३ " + std::string(200, 'k'), 2},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.headers);
        handler_state.concatenation_reference = 10;
        std::vector<built_part> p = parts(row.headers, row.body);
        ASSERT_EQ((int)p.size(), row.parts) << request->fail_reason;
        std::string joined;
        int alphabet = request->header.alphabet;
        for (size_t i = 0; i < p.size(); i++) {
            char pdu[PDU_TEXT_SIZE];
            submit_options o;
            o.alphabet = alphabet;
            o.with_udh = !p[i].udh.empty();
            o.udh_data = p[i].udh.c_str();
            int built = build_submit_pdu("358401234567", p[i].data.data(), (int)p[i].data.size(), o, pdu);
            ASSERT_GT(built, 0) << "part " << i;
            // Turn the SMS-SUBMIT into the SMS-DELIVER the recipient gets.
            std::string s(pdu);
            int first = (int)std::stoul(s.substr(2, 2), nullptr, 16);
            std::string deliver = "00" + std::string(first & 0x40 ? "44" : "04") + s.substr(6, 16) +
                                  s.substr(22, 4) + "62122609300000" + s.substr(28);
            static decoded_pdu d;
            static char text[DECODE_TEXT_SIZE];
            int n = decode_received_pdu(deliver.c_str(), pdu_decode_options(), d, text);
            ASSERT_EQ(d.decoding_error, 0) << text;
            EXPECT_EQ(p[i].udh, d.udh);
            EXPECT_NE(text[n - 1], '\x1B') << "part " << i << " ends inside an escape pair";
            if (alphabet == 2) {
                EXPECT_FALSE((unsigned char)text[n - 2] >= 0xD8 && (unsigned char)text[n - 2] <= 0xDB)
                    << "part " << i << " ends inside a surrogate pair";
            }
            // Text numbering: the prefix is not part of the text.
            int skip = request->header.autosplit == 2 ? plan.reserve : 0;
            joined.append(text + skip, (size_t)(n - skip));
        }
        char buf[2000];
        memcpy(buf, joined.data(), joined.size());
        int n;
        if (alphabet == 2)
            n = ucs2_to_utf8(buf, (int)joined.size(), sizeof(buf));
        else
            n = gsm_to_utf8_shifted(buf, sizeof(buf), (int)joined.size(), request->header.language,
                                    request->header.language_ext);
        EXPECT_EQ(std::string(buf, (size_t)n), row.body);
    }
}

}   // namespace
