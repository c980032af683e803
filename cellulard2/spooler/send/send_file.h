// Sending one message file: takes the oldest queued file (priority first) with
// its lock, checks and merges its options, prepares and sends its parts, and
// hands the outcome to the result writer, which finishes the file.
#pragma once

#include <ctime>

#include "spooler/msgfiles/msgfile.h"
#include "spooler/msgfiles/outgoing_read.h"

enum {
    SEND_PATH_SIZE = 4096,
    SEND_PART_BUFFER_SIZE = 1024,   // a ready PDU part holds at most 1023 characters
    SEND_MESSAGE_IDS_SIZE = 4096,
    SEND_ERROR_TEXT_SIZE = 2048,
    SEND_RESULT_TEXT_SIZE = 1024,
    SEND_READ_ERROR_SIZE = 1024,
    SEND_FAIL_REASON_SIZE = 2048,
};

// How a prepared text is cut into parts.
struct part_plan {
    int max_length;          // 160 septets, or 140 octets for UCS-2 and binary data
    int language_udh_size;   // septets of the language shift header: 0, 5 or 8
    int reserve;             // room kept in every part for a prefix or a header
    int part_capacity;       // max_length less reserve
    int parts;               // 0 when refused
    int escape_aware;        // cut with split_message_part
};

// The working record of one send_one_file call.
struct send_request {
    char path[SEND_PATH_SIZE];
    outgoing_header header;   // header.alphabet is the code after preparation
    macro_list macros;
    int own_udh;   // the data begins with its own user data header
    char text_buffer[BODY_BUFFER_SIZE];
    int text_length;
    char part_buffer[SEND_PART_BUFFER_SIZE];
    int part_length;
    char fail_reason[SEND_FAIL_REASON_SIZE];
    int result;   // 1 sent, -1 modem failure, -2 the file refused
    char message_ids[SEND_MESSAGE_IDS_SIZE];
    char error_text[SEND_ERROR_TEXT_SIZE];
    char result_text[SEND_RESULT_TEXT_SIZE];
    char read_error_text[SEND_READ_ERROR_SIZE];
    char *conversion_notes;   // heap texts, released at the end of the call
    char *preview_text;
    char *pdu_lines;   // the "PDU:" lines of the parts sent
    time_t send_start_time;
    // The file as its header was read, for the body readers; none: they read the path.
    message_snapshot *snapshot;
    struct send_progress *progress;   // its durable progress (the sender's, for the call)
};

// Results of send_one_file.
enum {
    SEND_FILE_NONE = 0,
    SEND_FILE_SENT = 1,
    SEND_FILE_MODEM_FAILED = -1,
    SEND_FILE_REFUSED = -2,
    SEND_FILE_STOPPED = -3,   // a stop left the file queued (within the call only)
};

int send_one_file(int *quick, int *send_failures);
// How a message's parts make room for receiving (receive_before_send, incoming
// 2): the handler registers its receive loop as it starts; none, no receiving.
void set_part_receiver(int (*receive)(int *quick, int only_one));

// Text preparation and part assembly (built with the message coding):
// reads and converts the body and plans the parts (result -2 and a
// fail_reason on refusal); cuts part n into part_buffer; adds the
// concatenation element to part 0's own header (0 when its first octet is unusable).
void prepare_message_text(send_request &request, part_plan &plan);
void build_part(send_request &request, const part_plan &plan, int n);
int add_concatenation_to_own_udh(send_request &request, const part_plan &plan);

// Header checks of a freshly read file: 1 when usable, else 0 with fail_reason
// set and the refusal logged and alarmed.
int check_send_request(send_request &request);
// Merges the message's options with the modem's settings.
void merge_send_options(send_request &request);
