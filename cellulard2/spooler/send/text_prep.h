// Message text preparation: reads the body of an outgoing file as its
// alphabet asks, converts it for the air interface (GSM 7-bit, national
// shift tables, UCS-2), makes the shift header and plans the parts. A body
// that cannot be sent whole and unchanged is refused, never cut.
#pragma once

#include "spooler/send/send_file.h"

// Works on the request after its options were merged. Success leaves
// request.result 0 and plan.parts >= 1; a refusal gives result -2, parts 0
// and fail_reason, with the text logged at level 5 and alarmed.
void prepare_message_text(send_request &request, part_plan &plan);

// Septets (7-bit text) or octets (UCS-2, binary) that a header given as hex
// text takes in every part; 0 for an empty text.
int header_room(const char *udh_data, int octet_based);
