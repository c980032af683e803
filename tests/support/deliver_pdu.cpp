#include "support/deliver_pdu.h"

#include <cstdio>

namespace {

void hex(std::string &out, unsigned value)
{
    char text[3];
    snprintf(text, sizeof text, "%02X", value & 0xFF);
    out += text;
}

// Semi-octets: each pair of digits swapped, an odd count padded with F.
std::string swapped(const std::string &digits)
{
    std::string out;
    for (size_t i = 0; i < digits.size(); i += 2) {
        out += i + 1 < digits.size() ? digits[i + 1] : 'F';
        out += digits[i];
    }
    return out;
}

std::vector<unsigned> utf16_of_utf8(const std::string &text)
{
    std::vector<unsigned> units;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = (unsigned char)text[i];
        unsigned code = c;
        int more = c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        code = more == 2 ? c & 0x0F : more == 1 ? c & 0x1F : c;
        for (int k = 1; k <= more && i + k < text.size(); k++)
            code = code << 6 | ((unsigned char)text[i + k] & 0x3F);
        units.push_back(code);
        i += 1 + more;
    }
    return units;
}

}   // namespace

std::vector<uint8_t> concat_udh(int reference, int parts, int part, bool wide)
{
    if (wide || reference > 255)
        return {0x08, 0x04, (uint8_t)(reference >> 8), (uint8_t)reference, (uint8_t)parts, (uint8_t)part};
    return {0x00, 0x03, (uint8_t)reference, (uint8_t)parts, (uint8_t)part};
}

std::string stamp_seconds_ago(long seconds_ago)
{
    time_t at = time(nullptr) - seconds_ago;
    struct tm local;
    localtime_r(&at, &local);
    char text[16];
    strftime(text, sizeof text, "%y%m%d%H%M%S", &local);
    return text;
}

std::string deliver_pdu(const deliver_spec &spec)
{
    std::string pdu;
    if (spec.smsc.empty()) {
        pdu += "00";
    } else {
        hex(pdu, 1 + (unsigned)(spec.smsc.size() + 1) / 2);
        pdu += "91" + swapped(spec.smsc);
    }
    hex(pdu, spec.udh.empty() ? 0x04 : 0x44);
    hex(pdu, (unsigned)spec.sender.size());
    pdu += "91" + swapped(spec.sender);
    pdu += "00";
    pdu += spec.ucs2 ? "08" : "00";
    pdu += swapped(spec.stamp) + "00";

    std::vector<uint8_t> header;
    if (!spec.udh.empty()) {
        header.push_back((uint8_t)spec.udh.size());
        header.insert(header.end(), spec.udh.begin(), spec.udh.end());
    }
    std::vector<uint8_t> data = header;
    unsigned length;
    if (spec.ucs2) {
        for (unsigned unit : utf16_of_utf8(spec.text)) {
            data.push_back((uint8_t)(unit >> 8));
            data.push_back((uint8_t)unit);
        }
        length = (unsigned)data.size();
    } else {
        // The text's septets begin at the septet boundary after the header.
        size_t skip = (header.size() * 8 + 6) / 7;
        length = (unsigned)(skip + spec.text.size());
        data.resize((length * 7 + 7) / 8, 0);
        for (size_t i = 0; i < spec.text.size(); i++) {
            size_t bit = (skip + i) * 7;
            unsigned septet = (unsigned char)spec.text[i] & 0x7F;
            data[bit / 8] |= (uint8_t)(septet << (bit % 8));
            if (bit % 8 > 1)
                data[bit / 8 + 1] |= (uint8_t)(septet >> (8 - bit % 8));
        }
    }
    hex(pdu, length);
    for (uint8_t octet : data)
        hex(pdu, octet);
    return pdu;
}
