// SMS-SUBMIT PDUs as a test reads them on its own (TS 23.040 9.2.2.2): the
// fields the send-path tests check, decoded without the engine's coder.
#pragma once

#include <string>
#include <vector>

struct submit {
    int first = -1, dcs = -1, udl = -1;
    std::string number;
    std::vector<int> udh;   // without its length octet
    std::string text;       // GSM: one septet code per char; UCS-2: UTF-16 units as chars
    std::vector<int> ucs2;
};

std::vector<int> octets(const std::string &hex);
submit decode_submit(const std::string &pdu);

// A text of n GSM septets ("abc...z" over and over): a message of a chosen length.
std::string long_text(int septets);
