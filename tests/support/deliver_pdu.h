// SMS-DELIVER PDUs for tests, built here from 3GPP TS 23.040 and not by the
// engine's own encoder: the sender, a user data header, the service-centre
// time stamp and a text in the GSM 7-bit alphabet (plain ASCII letters,
// digits, blank and full stop, whose codes are the same) or in UCS-2.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct deliver_spec {
    std::string sender = "358401234567";   // international number
    std::string smsc = "358405202000";     // empty: no service-centre address
    std::vector<uint8_t> udh;              // the header's octets without its length octet
    std::string text;                      // GSM: ASCII; UCS-2: UTF-8 (BMP only)
    bool ucs2 = false;
    std::string stamp = "261225100000";   // yymmddhhmmss, local time
};

// The concatenation element of part `part` of `parts` (16-bit when reference > 255 or wide).
std::vector<uint8_t> concat_udh(int reference, int parts, int part, bool wide = false);
// A time stamp for deliver_spec::stamp, seconds_ago before now (negative: ahead).
std::string stamp_seconds_ago(long seconds_ago);
// The PDU as upper-case hex, with its SMSC field.
std::string deliver_pdu(const deliver_spec &spec);
