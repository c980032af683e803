// SMS PDUs of 3GPP TS 23.040 as hexadecimal text: building SMS-SUBMIT,
// decoding SMS-DELIVER and SMS-STATUS-REPORT in both PDU modes ("new": with
// the service-centre field, "old": without), septet packing, number types.
// The decoders never read past their input, whatever it holds.
#pragma once

#include <cstddef>

enum {
    PDU_TEXT_SIZE = 1024,          // a PDU text holds at most 1023 characters
    DECODE_SENDER_SIZE = 100,
    DECODE_SMSC_SIZE = 32,
    DECODE_TOA_SIZE = 77,
    DECODE_DATE_SIZE = 9,          // "yy-mm-dd", "hh:mm:ss"
    DECODE_WARNINGS_SIZE = 4096,
    DECODE_TEXT_SIZE = 39017,      // 39016 bytes of text and the NUL
};

// The type of address for a destination (0x91, 0xA1 or 0x81); see the .cpp.
int select_number_type(int *preset, const char *number, int explicit_type);

// Writes the SMS-SUBMIT PDU into pdu (PDU_TEXT_SIZE bytes) as upper-case hex.
// Returns its length in characters, or -1 (pdu emptied, reason logged) when
// the text, the header or the destination does not fit into one PDU.
int build_submit_pdu(const char *to, const char *text, int length, int alphabet, int flash,
                     int report, int with_udh, const char *udh_data, const char *mode, char *pdu,
                     int validity, int replace, int system_message, int to_type, const char *smsc,
                     int message_reference, int reject_duplicates, int reply_path,
                     int message_class, int dcs, int ping);

// Hex digits of text (after an optional "PDU:") into out; 0 when they do not fit.
int clean_pdu_text(char *out, int size, const char *text);
// Destination number of an SMS-SUBMIT PDU (in the modem's PDU mode); 0 when not found.
int submit_pdu_number(char *out, int size, const char *pdu);

// Decodes a received PDU; see the parameter names. Returns the text length
// in bytes. On failure in both modes the text is the explanation ("Position
// p: ..." or "Position p,n: ..." with p counted in PDU characters from 1) and
// *decoding_error is 1. text_size bounds the text (callers that decode behind
// earlier text pass the room left).
int decode_received_pdu(const char *pdu, const char *mode, int combine_binary, int *alphabet,
                        char *sender, char *date, char *time, char *text, char *smsc,
                        int *with_udh, char *udh_data, char *udh_type, int *is_status_report,
                        int *decoding_error, char *sender_toa, int *report_request, int *replace,
                        char *warnings, int *flash, int text_size = DECODE_TEXT_SIZE);

// "91 international, ISDN/telephone"; returns the octet's value.
int explain_toa(char *out, const char *text, int value);

// Packed GSM 7-bit as hex text (the text converted to GSM codes first).
int encode_gsm7_hex(const char *text, char *out, int size);
// Packed GSM 7-bit hex to text (UTF-8 when incoming_utf8 is on, else
// ISO-8859-15); "ERROR" for an odd count or a non-hex digit.
int decode_gsm7_hex(const char *hex, char *out, int size);

// Septets (GSM codes) packed after fill_bits zero bits; returns the octets written.
int pack_septets(const unsigned char *septets, int count, int fill_bits, unsigned char *out);
// count septets from octets (octet_count of them) after fill_bits; returns septets read.
int unpack_septets(const unsigned char *octets, int octet_count, int fill_bits, int count,
                   unsigned char *septets);

// The status text of a TP-Status value: "Ok,short message received by the SME", ...
const char *status_report_text(int status);
