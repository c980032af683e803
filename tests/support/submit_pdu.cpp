// SMS-SUBMIT PDUs as a test reads them.
#include "support/submit_pdu.h"

std::vector<int> octets(const std::string &hex)
{
    std::vector<int> out;
    // Takes digits in pairs, so a lone last digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Walks the fields in order with i as the octet index; at() throws on a PDU that ends inside a
// field.
submit decode_submit(const std::string &pdu)
{
    std::vector<int> o = octets(pdu);
    submit s;
    size_t i = 1 + o.at(0);   // service-centre field
    s.first = o.at(i++);
    i++;   // message reference
    int digits = o.at(i++);
    i++;   // type of address
    for (int d = 0; d < digits; d++) {
        int v = o.at(i + d / 2);
        // Digits are stored low nibble first: octet 0x21 gives '1', then '2'.
        int nibble = d % 2 ? v >> 4 : v & 15;
        s.number += char('0' + nibble);
    }
    i += (digits + 1) / 2;
    i++;   // PID
    s.dcs = o.at(i++);
    int vpf = (s.first >> 3) & 3;
    // The validity period takes one octet in format 2, seven in formats 1 and 3, and none in
    // format 0.
    i += vpf == 2 ? 1 : vpf ? 7 : 0;
    s.udl = o.at(i++);
    std::vector<int> ud(o.begin() + i, o.end());
    size_t udh_octets = 0;
    if (s.first & 0x40) {
        udh_octets = ud.at(0) + 1;
        s.udh.assign(ud.begin() + 1, ud.begin() + udh_octets);
    }
    if (s.dcs == 0) {
        // Rounds up to whole septets: a 6-octet header gives (48 + 6) / 7 = 7, so the text starts
        // at bit 49.
        int skip = (int)(udh_octets * 8 + 6) / 7;   // header and fill bits in septets
        for (int k = skip; k < s.udl; k++) {
            int bit = k * 7;
            int v = ud.at(bit / 8) >> (bit % 8);
            // A septet starting above bit 1 continues in the next octet.
            if (bit % 8 > 1)
                v |= ud.at(bit / 8 + 1) << (8 - bit % 8);
            s.text += char(v & 0x7F);
        }
    } else {
        for (size_t k = udh_octets; k + 1 < ud.size(); k += 2)
            s.ucs2.push_back(ud[k] << 8 | ud[k + 1]);
    }
    return s;
}

std::string long_text(int septets)
{
    std::string text;
    for (int i = 0; i < septets; i++)
        text += char('a' + i % 26);
    return text;
}
