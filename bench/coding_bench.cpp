// SMS coding figures: PDUs encoded and decoded per second over a fixed mixed
// corpus (short GSM texts, long UCS-2 texts in concatenated parts, texts
// coded with the Turkish and Hindi shift tables).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "coding/charset.h"
#include "coding/parts.h"
#include "coding/pdu.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"

namespace {

// A language above 0 sends the text through the shift-table branch of encode, which uses that id
// for both the locking and the single shift table.
struct sample {
    const char *name;
    std::string utf8;
    int language;   // -1: default alphabet, or UCS-2 when it has no GSM code
};

std::string repeat(const std::string &s, int n)
{
    std::string out;
    for (int i = 0; i < n; i++)
        out += s;
    return out;
}

// Encodes one text the way the send path does; appends its PDUs.
void encode(const sample &s, int reference, std::vector<std::string> &pdus)
{
    // Holds one septet per byte or big-endian UCS-2, depending on the branch taken. The pieces
    // handed to build_submit_pdu point into it, and the next call overwrites it.
    static char text[DECODE_TEXT_SIZE];
    char pdu[PDU_TEXT_SIZE], udh[64];
    int length, missing = 0, alphabet = 0, lock = s.language, single = s.language;
    const char *shift = "";
    if (s.language > 0) {
        // utf8_to_gsm_shifted converts in place, so the corpus text is copied first, with its
        // terminating zero.
        memcpy(text, s.utf8.data(), s.utf8.size() + 1);
        length = (int)s.utf8.size();
        utf8_to_gsm_shifted(text, sizeof(text), &length, &lock, &single, nullptr);
        shift = " 25 01 01 24 01 01";
    } else {
        // The default alphabet is tried first. One character without a GSM code is enough to drop
        // this result and convert the whole text again as UCS-2.
        length = text_to_gsm(s.utf8.data(), (int)s.utf8.size(), text, sizeof(text), 1, &missing, nullptr);
        if (missing) {
            memcpy(text, s.utf8.data(), s.utf8.size() + 1);
            length = utf8_to_ucs2_length(text, (int)s.utf8.size(), sizeof(text));
            alphabet = 2;
        }
    }
    if (alphabet == 2) {
        // Length counts bytes here. A part carries 140 octets, and the six of the concatenation
        // header leave 134. The Cyrillic text has 600 characters, so 1200 bytes give (1200 + 133)
        // / 134 = 9 parts.
        int parts = (length + 133) / 134;
        for (int n = 0; n < parts; n++) {
            snprintf(udh, sizeof(udh), "05 00 03 %02X %02X %02X", reference, parts, n + 1);
            // The last part takes what is left: 1200 - 8 * 134 = 128 bytes. As 134 is even, a cut
            // never falls inside a 16-bit unit.
            int piece = length - n * 134 < 134 ? length - n * 134 : 134;
            submit_options o;
            o.alphabet = 2;
            o.with_udh = parts > 1;
            o.udh_data = parts > 1 ? udh : "";
            build_submit_pdu("358401234567", text + n * 134, piece, o, pdu);
            pdus.emplace_back(pdu);
        }
        return;
    }
    // A lone shifted message has a header of seven octets, 56 bits, which take the room of 8
    // septets. So up to 152 codes still go out as one part.
    int reserve = s.language > 0 ? 8 : 0, flag = 0;
    int parts = length + reserve <= 160 ? 1 : count_message_parts(text, length, &reserve, 3, &flag);
    for (int n = 0; n < parts; n++) {
        const char *start = text;
        // A single part starts at text and needs no split; otherwise the split gets the address of
        // start, to set where part n begins.
        int piece = parts == 1 ? length : split_message_part(&start, text, length, reserve, n);
        // The first octet is the header's length without itself: 5 for the concatenation element
        // alone, or 5 + 6 = 11, written 0B, when the two shift elements follow.
        if (parts > 1)
            snprintf(udh, sizeof(udh), "%02X 00 03 %02X %02X %02X%s", s.language > 0 ? 11 : 5, reference,
                     parts, n + 1, shift);
        else
            snprintf(udh, sizeof(udh), "%s", s.language > 0 ? "06 25 01 01 24 01 01" : "");
        submit_options o;
        // An unsplit text in the default alphabet leaves udh empty, and then no header is
        // announced.
        o.with_udh = udh[0] != 0;
        o.udh_data = udh;
        build_submit_pdu("358401234567", start, piece, o, pdu);
        pdus.emplace_back(pdu);
    }
}

// The SMS-DELIVER that the recipient of an SMS-SUBMIT gets.
std::string as_deliver(const std::string &s)
{
    // Expects a PDU that starts with a one-octet service centre field. The first octet of the
    // message is then at hex digit 2, the message reference at 4 and the address length at 6.
    int first = (int)std::stoul(s.substr(2, 2), nullptr, 16);
    int digits = (int)std::stoul(s.substr(6, 2), nullptr, 16);
    // Length and type take four hex digits, and the number is padded to whole octets: 12 digits
    // give 4 + 12 = 16, and 11 digits give the same.
    size_t address = 4 + (size_t)(digits + 1) / 2 * 2;
    // Bit 0x40, the user data header flag, is carried over. The protocol identifier and coding
    // scheme are copied, then a seven-octet time stamp replaces the one-octet validity period; the
    // + 6 skips those three octets of the source.
    return "00" + std::string(first & 0x40 ? "44" : "04") + s.substr(6, address) + s.substr(6 + address, 4) +
           "62122609300000" + s.substr(6 + address + 6);
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}   // namespace

// Builds the PDUs once, turns them into deliveries for the decoding loop, then times encoding and
// decoding separately. A single decoding error makes the exit status 1.
int main()
{
    set_defaults();
    process_id = -1;
    log_level = 6;   // info, as a field configuration logs
    std::vector<sample> corpus = {
        {"short GSM", "Meeting at 10:00, room 4 [B]. Bring the €20 ticket!", -1},
        {"short GSM", "OK", -1},
        {"long UCS-2", repeat("Привет, как дела? Всё хорошо. ", 20), -1},
        {"Turkish shift", repeat("Günaydın, İstanbul çok güzel şehir. ", 9), 1},
        {"Hindi shift", repeat("नमस्ते दुनिया ", 8), 6},
    };

    std::vector<std::string> corpus_pdus;
    for (const auto &s : corpus)
        encode(s, 7, corpus_pdus);
    std::vector<std::string> delivers;
    for (const auto &p : corpus_pdus)
        delivers.push_back(as_deliver(p));

    // Encoding: texts to PDUs, repeated for about a second.
    long encoded = 0;
    auto start = std::chrono::steady_clock::now();
    std::vector<std::string> out;
    // Keeps the growth of the vector out of the timing, since clear leaves the capacity in place
    // from pass to pass.
    out.reserve(64);
    while (seconds_since(start) < 1.0) {
        // The clock is read once per hundred passes, so its own cost hardly counts. The loop
        // overruns the second by up to one batch, which is why the rate divides by the time really
        // elapsed.
        for (int i = 0; i < 100; i++) {
            out.clear();
            for (const auto &s : corpus)
                encode(s, i & 255, out);
            encoded += (long)out.size();
        }
    }
    double encode_rate = encoded / seconds_since(start);

    // Decoding: PDUs to sender, time stamp and UTF-8 text.
    static char text[DECODE_TEXT_SIZE];
    static decoded_pdu d;
    long decoded = 0, failures = 0;
    start = std::chrono::steady_clock::now();
    while (seconds_since(start) < 1.0) {
        for (int i = 0; i < 100; i++) {
            for (const auto &pdu : delivers) {
                // n counts bytes for UCS-2 and septets otherwise, and it is the length that the
                // in-place conversion below needs.
                int n = decode_received_pdu(pdu.c_str(), pdu_decode_options(), d, text);
                if (d.decoding_error)
                    failures++;
                if (d.alphabet == 2)
                    ucs2_to_utf8(text, n, sizeof(text));
                else
                    gsm_to_utf8_shifted(text, sizeof(text), n, 1, 1);
                decoded++;
            }
        }
    }
    double decode_rate = decoded / seconds_since(start);

    printf(
        "corpus: %zu texts, %zu PDUs (short GSM, long UCS-2 concatenated, Turkish and Hindi shift tables)\n",
        corpus.size(), corpus_pdus.size());
    printf("encode: %.0f PDUs/s\n", encode_rate);
    printf("decode: %.0f PDUs/s (decoding errors: %ld)\n", decode_rate, failures);
    return failures ? 1 : 0;
}
