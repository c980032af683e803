// Sending one SMS part: modem preparation, the SMS-SUBMIT PDU, the AT+CMGS
// exchange with prompt, Ctrl-Z and message reference, retries, echo check,
// statistics and the log lines of each send.
#pragma once

#include <cstddef>

// "PDU:" lines of the message being sent (heap text; the file sender frees it).
extern char *sent_pdu_text;

// Results of send_part.
enum {
    SEND_PART_SENT = 0,
    SEND_PART_NOT_READY = 1,
    SEND_PART_FAILED = 2,
    SEND_PART_TERMINATING = 3,
    SEND_PART_BAD_PDU = 4,      // no PDU could be made of the part: nothing was sent
};

// to: buffer of 100 characters (rewritten from the PDU with text_is_pdu);
// message_ids: the caller's buffer of 4096; error_text: 1024 or nullptr.
int send_part(const char *from, char *to, const char *text, int text_length, int alphabet,
              int with_udh, const char *udh_data, int quick, int flash, char *message_ids,
              const char *smsc, int report, int validity, int part, int parts, int replace_msg,
              int system_message, int to_toa, int retries, int message_reference,
              int reject_duplicates, int reply_path, int text_is_pdu, int message_class, int dcs,
              int ping, char *error_text);

// Helpers of send_part, shared with tests.
// The AT+CMGS length for a PDU: whole octets for mode "old", else the octets
// after the service-centre field.
int cmgs_length(const char *pdu, const char *mode);
// Message reference from a final answer ("+CMGS: 7\r\n\r\nOK"), bounded to
// size; returns 0 when the answer holds no "CMGS: ".
int extract_message_reference(const char *answer, char *reference, size_t size);
// Stores a reference into message_ids (4096 bytes) as the messageids setting says.
void store_message_reference(char *message_ids, size_t size, const char *reference, int messageids);
// Echo check: 0 exact, 1 every character in order, -1 mismatch with the
// characters matched so far in *matched.
int verify_pdu_echo(const char *expected, const char *answer, int *matched);
// A message's own retry limit (-1: the modem's send_retries), bounded so that a
// file's header cannot hold the modem on one failing part for days.
enum { SEND_PART_MAX_RETRIES = 100 };
int part_retry_limit(int retries, int send_retries);
