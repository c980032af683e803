#include "spooler/send/part_assembly.h"

#include <cstdio>
#include <cstring>

#include "coding/parts.h"
#include "coding/pdu.h"
#include "foundation/log.h"
#include "spooler/state/handler_state.h"

namespace {

// The slice of text for part n.
int piece_of(const send_request &request, const part_plan &plan, int n, const char **start)
{
    // Cut so that no part ends inside an escape pair or a surrogate pair.
    if (plan.escape_aware && request.header.alphabet == 2)
        return split_ucs2_part(start, request.text_buffer, request.text_length, plan.part_capacity, n);
    if (plan.escape_aware)
        return split_message_part(start, request.text_buffer, request.text_length, plan.reserve, n);
    long from = (long)n * plan.part_capacity;
    *start = request.text_buffer + (from < request.text_length ? from : request.text_length);
    if (n < 0 || plan.part_capacity <= 0 || from >= request.text_length)
        return 0;
    long left = request.text_length - from;
    return (int)(left < plan.part_capacity ? left : plan.part_capacity);
}

// Room of the part buffer for a text part: 160 codes, or 140 octets.
int part_room(const send_request &request)
{
    return request.header.alphabet == 2 || request.header.alphabet == 1 ? 140 : 160;
}

}   // namespace

void build_part(send_request &request, const part_plan &plan, int n)
{
    outgoing_header &h = request.header;
    request.part_length = 0;
    request.part_buffer[0] = 0;

    if (h.text_is_pdu) {
        // The cleaned PDU (its length was checked when the file was read).
        request.text_buffer[request.text_length] = 0;
        clean_pdu_text(request.part_buffer, SEND_PART_BUFFER_SIZE, request.text_buffer);
        request.part_length = (int)strlen(request.part_buffer);
        return;
    }

    const char *start;
    int length = piece_of(request, plan, n, &start);
    int room = part_room(request);
    int offset = 0;

    if (h.autosplit == 2 && plan.parts >= 2) {
        char prefix[32];
        snprintf(prefix, sizeof(prefix), "%i/%i     ", n + 1, plan.parts);
        if (h.alphabet == 2) {
            for (int i = 0; i < plan.reserve / 2; i++) {
                request.part_buffer[offset++] = 0;
                request.part_buffer[offset++] = prefix[i];
            }
        } else {
            memcpy(request.part_buffer, prefix, (size_t)plan.reserve);
            offset = plan.reserve;
        }
    } else if (h.autosplit == 3 && plan.parts >= 2) {
        char shift[32] = "";
        int used = 0;
        if (h.language > 0)
            used = snprintf(shift, sizeof(shift), "25 01 %02X", h.language);
        if (h.language_ext > 0)
            snprintf(shift + used, sizeof(shift) - (size_t)used, "%s24 01 %02X", used ? " " : "",
                     h.language_ext);
        if (shift[0])
            snprintf(h.udh_data, sizeof(h.udh_data), "%02X 00 03 %02X %02X %02X %s",
                     (int)(strlen(shift) + 1) / 3 + 5, handler_state.concatenation_reference, plan.parts,
                     n + 1, shift);
        else
            snprintf(h.udh_data, sizeof(h.udh_data), "05 00 03 %02X %02X %02X",
                     handler_state.concatenation_reference, plan.parts, n + 1);
        h.with_udh = 1;
    }
    if (offset + length > room)
        length = room - offset > 0 ? room - offset : 0;   // never past one part
    memcpy(request.part_buffer + offset, start, (size_t)length);
    request.part_length = offset + length;
    request.part_buffer[request.part_length] = 0;
}

int add_concatenation_to_own_udh(send_request &request, const part_plan &plan)
{
    request.header.udh_data[0] = 0;
    unsigned char *part = (unsigned char *)request.part_buffer;
    int own = part[0];
    if (own >= request.part_length || request.part_length + 5 > SEND_PART_BUFFER_SIZE - 1)
        return 0;
    memmove(part + own + 6, part + own + 1, (size_t)(request.part_length - own - 1));
    part[own + 1] = 0x00;
    part[own + 2] = 0x03;
    part[own + 3] = (unsigned char)handler_state.concatenation_reference;
    part[own + 4] = (unsigned char)plan.parts;
    part[own + 5] = 0x01;
    part[0] = (unsigned char)(own + 5);
    request.part_length += 5;
    return 1;
}
