// Sending one SMS part: modem preparation, the SMS-SUBMIT PDU, the AT+CMGS
// exchange with prompt, Ctrl-Z and message reference, retries, echo check,
// statistics and the log lines of each send.
#pragma once

#include <cstddef>

#include "coding/pdu.h"

// Results of send_part.
enum {
    SEND_PART_SENT = 0,
    SEND_PART_NOT_READY = 1,
    SEND_PART_FAILED = 2,
    SEND_PART_TERMINATING = 3,
    SEND_PART_BAD_PDU = 4,      // no PDU could be made of the part: nothing was sent
    SEND_PART_UNANSWERED = 5,   // the PDU went, a stop came before the modem's answer
    SEND_PART_UNRECORDED = 6,   // nothing went: the part's pending mark could not be recorded
};

enum {
    PART_TO_SIZE = 100,            // a destination number
    PART_REFERENCE_SIZE = 10,      // the modem's message reference of one part
    PART_ERROR_TEXT_SIZE = 2048,   // the modem's answer of the last failed attempt
};

// What one part needs: the message's options and this part's bytes. The
// caller fills it from its send_request; every pointer stays the caller's.
struct part_request {
    const char *from = "";
    const char *to = "";
    const char *text = "";
    int text_length = 0;
    // The message's own PDU choices (smsc empty: the modem's); send_part adds the modem's.
    submit_options submit;
    int quick = 0;   // the modem was used without failure just before
    int part = 0;    // index from 0
    int parts = 1;
    int retries = -1;      // -1: the modem's send_retries
    int text_is_pdu = 0;   // text is a ready PDU
    // Where the "PDU:" lines of the message collect (a heap text the caller frees);
    // none: no line, whatever store_sent_pdu says.
    char **pdu_lines = nullptr;
    // Called just before the PDU goes to the modem (once per attempt); its 0 keeps the PDU back.
    int (*pdu_going)(void *context) = nullptr;
    void *pdu_going_context = nullptr;
};

// What became of one part.
struct part_result {
    int code = SEND_PART_NOT_READY;             // SEND_PART_*
    char to[PART_TO_SIZE] = "";                 // the destination read from a ready PDU, else empty
    char reference[PART_REFERENCE_SIZE] = "";   // the modem's message reference when sent
    char error_text[PART_ERROR_TEXT_SIZE] = "";
};

// Sends one part; message_ids (size bytes) collects the references as the
// modem's messageids setting says.
part_result send_part(const part_request &request, char *message_ids, size_t message_ids_size);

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
