// libFuzzer target for the PDU decoder and the other parsers of outside
// input in cellulard2/coding. The first input byte picks the options, the
// rest is taken as the PDU's octets (written as hex) or as raw text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "coding/charset.h"
#include "coding/memory_line.h"
#include "coding/pdu.h"
#include "coding/udh.h"
#include "foundation/log.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

std::string as_hex(const uint8_t *data, size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (size_t i = 0; i < size; i++) {
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 15];
    }
    return hex;
}

// What a recipient gets for an SMS-SUBMIT built here.
std::string as_deliver(const std::string &s)
{
    int first = (int)std::stoul(s.substr(2, 2), nullptr, 16);
    int digits = (int)std::stoul(s.substr(6, 2), nullptr, 16);
    size_t address = 4 + (size_t)(digits + 1) / 2 * 2;
    return "00" + std::string(first & 0x40 ? "44" : "04") + s.substr(6, address) + s.substr(6 + address, 4) +
           "62122609300000" + s.substr(6 + address + 6);
}

// Encode, then decode as the recipient: the text and header come back.
void round_trip(const uint8_t *data, size_t size, uint8_t options)
{
    static const char *const headers[4] = {"", "05 00 03 2A 02 01", "06 25 01 01 24 01 01",
                                           "0B 00 03 2A 02 01 25 01 01 24 01 01"};
    const char *udh = headers[options & 3];
    int alphabet = (options >> 2) % 3;
    int header_octets = udh[0] ? ((int)strlen(udh) + 1) / 3 : 0;
    int room = alphabet == 0 ? 160 - (header_octets * 8 + 6) / 7 : 140 - header_octets;
    int length = (int)size < room ? (int)size : room;
    if (alphabet == 2)
        length &= ~1;   // whole UCS-2 characters
    std::string text((const char *)data, (size_t)length);
    if (alphabet == 0)
        for (auto &c : text)
            c &= 0x7F;
    char pdu[PDU_TEXT_SIZE];
    submit_options submit;
    submit.alphabet = alphabet;
    submit.with_udh = udh[0] != 0;
    submit.udh_data = udh;
    int built = build_submit_pdu("358401234567", text.data(), length, submit, pdu);
    check(built > 0 && built < PDU_TEXT_SIZE);
    std::string deliver = as_deliver(pdu);
    static char text_out[DECODE_TEXT_SIZE];
    static decoded_pdu d;
    int n = decode_received_pdu(deliver.c_str(), pdu_decode_options(), d, text_out);
    check(!d.decoding_error);
    check(std::string(text_out, (size_t)n) == text);
    check(strcmp(d.udh, udh) == 0);
}

}   // namespace

// The coder's failures are logged: to standard error, above every level, so nothing is written.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    open_log("2", 0, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint8_t options = data[0];
    data++;
    size--;
    int utf8 = options & 1;
    const char *modem_mode = options & 8 ? "old" : "new";

    // Hex PDUs reach the decoder's structure; raw text reaches its hex checks.
    std::string pdu = options & 0x40 ? std::string((const char *)data, size) : as_hex(data, size);
    pdu = pdu.c_str();   // a NUL inside ends the text, as it would for a caller

    static char text[DECODE_TEXT_SIZE + 16];
    static decoded_pdu d;
    // A small text room now and then, as the combining caller gives.
    int room = options & 0x20 ? 40 : DECODE_TEXT_SIZE;
    pdu_decode_options decode;
    decode.mode = options & 0x10 ? "old" : "new";
    decode.combine_binary = (options >> 7) & 1;
    decode.incoming_utf8 = utf8;
    int length = decode_received_pdu(pdu.c_str(), decode, d, text, room);
    const char *udh = d.udh;
    int alphabet = d.alphabet, error = d.decoding_error;
    check(length >= 0 && length < room);
    check(strlen(d.sender) < DECODE_SENDER_SIZE && strlen(udh) < UDH_TEXT_SIZE);

    if (!error) {
        // What the writers of received files do with a decoded message.
        char copy[UDH_TEXT_SIZE];
        memcpy(copy, udh, sizeof(copy));
        int reference, parts, part, lock, single;
        get_concatenation(udh, &reference, &parts, &part);
        extract_concatenation(copy, &reference, &parts, &part);
        shift_languages_from_udh(udh, &lock, &single);
        char explained[UDH_EXPLAIN_SIZE];
        explain_udh(udh, explained);
        static char work[DECODE_TEXT_SIZE];
        memcpy(work, text, (size_t)length);
        if (alphabet == -1) {
            int n = gsm_to_utf8_shifted(work, DECODE_TEXT_SIZE, length, lock, single);
            check(n >= 0 && n < DECODE_TEXT_SIZE);
            memcpy(work, text, (size_t)length);
            n = gsm_to_iso(work, length, work, DECODE_TEXT_SIZE);
            check(n <= length);
        } else if (alphabet == 2) {
            int n = ucs2_to_utf8(work, length, DECODE_TEXT_SIZE);
            check(n >= 0 && n < DECODE_TEXT_SIZE);
            memcpy(work, text, (size_t)length);
            check(ucs2_to_iso(work, length) <= length / 2);
        }
    }

    static char lines[17921];
    lines[0] = 0;
    memory_line_options line;
    line.decode.mode = modem_mode;
    line.decode.incoming_utf8 = utf8;
    line.priviledged_numbers = options & 4 ? "9\0"
                                             "12\0"
                                           : "";
    memory_sort_line(lines, sizeof(lines), pdu.c_str(), 1, line);
    sort_memory_lines(lines);

    char number[100];
    submit_pdu_number(number, sizeof(number), pdu.c_str(), modem_mode);
    char decoded[512];
    decode_gsm7_hex(pdu.substr(0, 600).c_str(), decoded, sizeof(decoded), utf8);
    char encoded[1200];
    encode_gsm7_hex(std::string(pdu, 0, 500).c_str(), encoded, sizeof(encoded), (options >> 1) & 1);

    // Raw bytes as header text and as UTF-8 text for the shift tables.
    std::string raw((const char *)data, size);
    std::string header = raw.substr(0, UDH_TEXT_SIZE - 1).c_str();
    char header_copy[UDH_TEXT_SIZE];
    memcpy(header_copy, header.c_str(), header.size() + 1);
    remove_concatenation(header_copy);
    udh_text_valid(header.c_str());
    static char shifted[4096];
    size_t n = size < sizeof(shifted) - 1 ? size : sizeof(shifted) - 1;
    memcpy(shifted, data, n);
    shifted[n] = 0;
    int shifted_length = (int)n, lock = options % 14, single = (options >> 3) % 14;
    utf8_to_gsm_shifted(shifted, sizeof(shifted), &shifted_length, &lock, &single, nullptr);

    round_trip(data, size, options);
    return 0;
}
