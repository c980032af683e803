// SMS-SUBMIT TPDUs (TS 23.040 9.2.2.2) as a test reads them on its own, from
// the hex text the simulated modem logged: destination, coding, header, text.
#pragma once

#include <string>
#include <vector>

struct submit {
    int first = -1, dcs = -1, udl = -1;
    std::string number;
    std::vector<int> udh;       // without its length octet
    std::string text;           // GSM: one septet code per char; UCS-2: UTF-16 units as chars
    std::vector<int> ucs2;
};

submit decode_submit(const std::string &pdu);
