// SMS PDUs of 3GPP TS 23.040 as hexadecimal text: building SMS-SUBMIT,
// decoding SMS-DELIVER and SMS-STATUS-REPORT in both PDU modes ("new": with
// the service-centre field, "old": without), septet packing, number types.
// The decoders never read past their input, whatever it holds.
#pragma once

#include <cstddef>

#include "coding/udh.h"

enum {
    PDU_TEXT_SIZE = 1024,   // a PDU text holds at most 1023 characters
    DECODE_SENDER_SIZE = 100,
    DECODE_SMSC_SIZE = 32,
    DECODE_TOA_SIZE = 77,
    DECODE_DATE_SIZE = 9,   // "yy-mm-dd", "hh:mm:ss"
    DECODE_WARNINGS_SIZE = 4096,
    DECODE_TEXT_SIZE = 39017,   // 39016 bytes of text and the NUL
};

// How a destination's type of address is chosen; the caller fills it from the settings.
struct number_type_options {
    const char *international_prefixes = "";   // NUL-separated, empty-terminated lists
    const char *national_prefixes = "";
    int national_toa_unknown = 0;   // a national number as 0x81, not 0xA1
};

// The type of address for a destination (0x91, 0xA1 or 0x81); see the .cpp.
int select_number_type(int *preset, const char *number, int explicit_type,
                       const number_type_options &options);

// Everything an SMS-SUBMIT PDU is built from besides its destination and text:
// the message's own choices and the modem's settings, filled by the caller.
struct submit_options {
    int alphabet = 0;   // 0 GSM 7-bit, 1 8-bit data, 2 UCS-2
    int flash = 0;
    int report = 0;   // > 0: a status report is requested
    int with_udh = 0;
    const char *udh_data = "";   // hex octets of the user data header, or empty
    const char *mode = "new";    // the modem's PDU mode; "old": no service-centre field
    int validity = -1;           // relative validity period; outside 0..255: default_validity
    int default_validity = 255;
    int replace = 0;   // 1..7: replace-short-message type
    int system_message = 0;
    int to_type = -1;        // 1 international, 2 national, 0 unknown, else chosen
    const char *smsc = "";   // the message's service centre, else modem_smsc
    const char *modem_smsc = "";
    int smsc_pdu = 0;   // the service centre goes into the PDU, not AT+CSCA
    int message_reference = 0;
    int reject_duplicates = 0;
    int reply_path = 0;
    int message_class = -1;
    int dcs = -1;   // 0..255 given as is, else from alphabet, flash and class
    int ping = 0;
    number_type_options numbers;
};

// Writes the SMS-SUBMIT PDU into pdu (PDU_TEXT_SIZE bytes) as upper-case hex.
// Returns its length in characters, or -1 (pdu emptied, reason logged) when
// the text, the header or the destination does not fit into one PDU.
int build_submit_pdu(const char *to, const char *text, int length, const submit_options &options, char *pdu);

// Hex digits of text (after an optional "PDU:") into out; 0 when they do not fit.
int clean_pdu_text(char *out, int size, const char *text);
// Destination number of an SMS-SUBMIT PDU in PDU mode mode; 0 when not found.
int submit_pdu_number(char *out, int size, const char *pdu, const char *mode);

// How a received PDU is read; the caller fills it from the modem's settings.
struct pdu_decode_options {
    const char *mode = "new";   // the PDU mode tried first ("old": no service-centre field)
    int combine_binary = 1;
    int incoming_utf8 = 0;   // names in UTF-8, else ISO-8859-15
};

// What decode_received_pdu fills besides the text, each text within its size.
struct decoded_pdu {
    int alphabet;   // -1 GSM codes, 1 8-bit data, 2 UCS-2; 0 a report or no decoding
    char sender[DECODE_SENDER_SIZE];   // of a status report: the address it is about
    char toa[DECODE_TOA_SIZE];         // the sender's type of address, as explain_toa writes it
    char date[DECODE_DATE_SIZE];
    char time[DECODE_DATE_SIZE];
    char smsc[DECODE_SMSC_SIZE];
    int with_udh;
    char udh[UDH_TEXT_SIZE];
    char udh_type[UDH_EXPLAIN_SIZE];
    int is_report;
    int decoding_error;
    int report_request;
    int replace;   // -1: replaces nothing, else 0..7
    int flash;
    char warnings[DECODE_WARNINGS_SIZE];   // "Warning: ...\n" lines
};

// Decodes a received PDU into out and text (text_size bytes, callers that
// decode behind earlier text pass the room left). Returns the text length in
// bytes. On failure in both modes the text is the explanation ("Position
// p: ..." or "Position p,n: ..." with p counted in PDU characters from 1) and
// out.decoding_error is 1.
int decode_received_pdu(const char *pdu, const pdu_decode_options &options, decoded_pdu &out, char *text,
                        int text_size = DECODE_TEXT_SIZE);

// "91 international, ISDN/telephone"; returns the octet's value.
int explain_toa(char *out, const char *text, int value);

// Packed GSM 7-bit as hex text (the text, UTF-8 when utf8 is 1 else ISO-8859-15,
// converted to GSM codes first).
int encode_gsm7_hex(const char *text, char *out, int size, int utf8);
// Packed GSM 7-bit hex to text (UTF-8 when utf8 is 1, else ISO-8859-15);
// "ERROR" for an odd count or a non-hex digit.
int decode_gsm7_hex(const char *hex, char *out, int size, int utf8);

// Septets (GSM codes) packed after fill_bits zero bits; returns the octets written.
int pack_septets(const unsigned char *septets, int count, int fill_bits, unsigned char *out);
// count septets from octets (octet_count of them) after fill_bits; returns septets read.
int unpack_septets(const unsigned char *octets, int octet_count, int fill_bits, int count,
                   unsigned char *septets);

// The status text of a TP-Status value: "Ok,short message received by the SME", ...
const char *status_report_text(int status);
