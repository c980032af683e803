/*
 * Turns the body of a message file into the units to be sent and plans how many parts they need.
 * prepare_message_text resets the request and the plan, then sends alphabet 1 down the binary path
 * and the rest down the text path, which reads, converts and finally counts. The steps rewrite the
 * request's header as they go (alphabet, autosplit, udh_data), and later steps rely on the new
 * values, so their order matters. A refusal sets request.result and leaves zero parts. Splitting
 * in mode 3 also advances the concatenation reference kept in handler_state.
 */
#include "spooler/send/text_prep.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "coding/charset.h"
#include "coding/parts.h"
#include "coding/pdu.h"
#include "coding/udh.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "spooler/state/handler_state.h"
#include "spooler/msgfiles/outgoing_read.h"

namespace {

// Logs and raises an alarm with the formatted text, stores the short reason in the request and
// marks it refused. It does not stop the caller, which has to return by itself. The attribute lets
// the compiler check the arguments against the format.
void refuse(send_request &request, part_plan &plan, const char *reason, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void refuse(send_request &request, part_plan &plan, const char *reason, const char *format, ...)
{
    // The text is built here first, so shared_text is overwritten only after the arguments have
    // been read.
    char text[sizeof(shared_text)];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    format_shared_text("%s", text);
    write_log_text(5, 0, shared_text);
    alarm_text(5, shared_text);
    copy_text(request.fail_reason, sizeof(request.fail_reason), reason);
    plan.parts = 0;
    request.result = SEND_FILE_REFUSED;
}

void advance_concatenation_reference()
{
    // Keeps the value in one octet: 254 is followed by 255, and 255 by 0.
    handler_state.concatenation_reference =
        handler_state.concatenation_reference >= 255 ? 0 : handler_state.concatenation_reference + 1;
}

int ceil_div(int a, int b)
{
    // Rounds up: 268 octets in parts of 134 give 2, and 269 give 3. A divisor of zero or less
    // gives 0.
    return b > 0 ? (a + b - 1) / b : 0;
}

// The concatenation header's octets count holds at most 255 parts.
int too_many_parts(send_request &request, part_plan &plan)
{
    if (plan.parts <= 255)
        return 0;
    // The refusal is complete when this returns 1, so callers only need to return.
    refuse(request, plan, "Too long text", "The file %s has too long text", request.path);
    return 1;
}

// Appends the national language elements to a header the file gave.
int merge_shift_elements(char *udh, size_t size, int language, int language_ext)
{
    // Two elements add 6 octets at most, so the 8 spare ones hold them before the total is checked
    // below.
    unsigned char octets[UDH_MAX_OCTETS + 8];
    int count = udh_text_octets(udh, octets, UDH_MAX_OCTETS);
    if (count <= 0)
        return 0;
    if (language > 0) {
        octets[count++] = 0x25;
        octets[count++] = 1;
        octets[count++] = (unsigned char)language;
    }
    if (language_ext > 0) {
        octets[count++] = 0x24;
        octets[count++] = 1;
        octets[count++] = (unsigned char)language_ext;
    }
    if (count > UDH_MAX_OCTETS)
        return 0;
    // The first octet holds the header's length without itself, so it must be renewed: a 6-octet
    // header plus one element is 9 octets, and the first becomes 8.
    octets[0] = (unsigned char)(count - 1);
    return udh_octets_text(octets, count, udh, size) > 0;
}

// The body from the read that gave the header, else from the file.
void read_text_body(send_request &request, int convert, char *macros, char **notes)
{
    if (request.snapshot)
        read_message_body(request.snapshot, convert, request.text_buffer, &request.text_length, macros,
                          notes);
    else
        read_message_body(request.path, 0, convert, request.text_buffer, &request.text_length, macros, notes);
}

void read_hex_coded_body(send_request &request)
{
    if (request.snapshot)
        read_hex_body(request.snapshot, request.text_buffer, &request.text_length, request.macros,
                      request.read_error_text);
    else
        read_hex_body(request.path, 0, request.text_buffer, &request.text_length, request.macros,
                      request.read_error_text);
}

// Plans 8-bit data in octets, up to 140 in a single part. The file's own header is moved in front
// of the data and is counted as part of it from then on.
void prepare_binary(send_request &request, part_plan &plan)
{
    outgoing_header &h = request.header;
    plan.max_length = 140;
    if (h.hex)
        read_hex_coded_body(request);
    else
        read_text_body(request, 0, nullptr, nullptr);

    if (h.udh_data[0]) {
        unsigned char octets[UDH_MAX_OCTETS + 1];
        int count = udh_text_octets(h.udh_data, octets, UDH_MAX_OCTETS + 1);
        if (!udh_text_valid(h.udh_data) || count <= 0) {
            refuse(request, plan, "Incorrect UDH-DATA", "The file %s has incorrect UDH-DATA.", request.path);
            return;
        }
        // Checked before the data is shifted, since the shift moves its end up by count octets.
        if (request.text_length > BODY_SIZE - count) {
            refuse(request, plan, "Too long data", "The file %s has too long data for UDH-DATA: %i.",
                   request.path, request.text_length);
            return;
        }
        // The old and new places overlap, which memmove allows and memcpy does not.
        memmove(request.text_buffer + count, request.text_buffer, (size_t)request.text_length);
        memcpy(request.text_buffer, octets, (size_t)count);
        request.text_length += count;
        // The header is now in the body; leaving it here as well would have it added twice.
        h.udh_data[0] = 0;
    }
    plan.parts = 1;
    plan.reserve = 0;
    plan.part_capacity = 140;
    plan.language_udh_size = 0;
    plan.escape_aware = 0;

    if (request.text_length <= 0) {
        refuse(request, plan, request.read_error_text[0] ? request.read_error_text : "No data",
               "The file %s has no data.", request.path);
        return;
    }
    if (h.text_is_pdu) {
        // A ready PDU goes to the modem whole or not at all.
        char pdu[PDU_TEXT_SIZE];
        request.text_buffer[request.text_length] = 0;
        // The cleaned copy only serves to test the length. A ready PDU stays one part and does not
        // reach the 140-octet split below.
        if (!clean_pdu_text(pdu, sizeof(pdu), request.text_buffer))
            refuse(request, plan, "Too long PDU", "The file %s has too long PDU (max %i characters).",
                   request.path, PDU_TEXT_SIZE - 1);
        return;
    }
    if (request.text_length > 140) {
        if (h.system_message) {
            refuse(request, plan, "Too long data for system message",
                   "The file %s has too long data for system message: %i (max: %i).", request.path,
                   request.text_length, 140);
            return;
        }
        if (h.autosplit == 0) {
            refuse(request, plan, "Too long data for single part sending",
                   "The file %s has too long data for single part (Autosplit: 0) sending: %i.", request.path,
                   request.text_length);
            return;
        }
        // Whatever nonzero mode the file asked for, binary data is split with a concatenation
        // header. That takes 6 of the 140 octets and leaves 134, so 300 octets need 3 parts.
        h.autosplit = 3;
        plan.reserve = 6;
        plan.part_capacity = 134;
        plan.parts = ceil_div(request.text_length, 134);
        if (too_many_parts(request, plan))
            return;
        advance_concatenation_reference();
    }
}

// Tries the GSM alphabet first and changes to UCS-2 if even one character has no GSM form. It ends
// with alphabet -1 and 160 units a part, or alphabet 2 and 140 octets, or with a refusal.
void convert_utf8_text(send_request &request, part_plan &plan)
{
    outgoing_header &h = request.header;
    device_settings_record &dev = current_device();
    int length = request.text_length;
    // The conversion writes over text_buffer, and the change to UCS-2 needs the original UTF-8
    // again.
    char *copy = (char *)malloc((size_t)length + 1);
    if (!copy) {
        refuse(request, plan, "Out of memory", "The file %s could not be converted: out of memory.",
               request.path);
        return;
    }
    memcpy(copy, request.text_buffer, (size_t)length);
    copy[length] = 0;
    int missing = 0, consumed = 0;
    char *notes = nullptr;
    request.text_length =
        text_to_gsm(copy, length, request.text_buffer, BODY_BUFFER_SIZE, 1, &missing, &notes, &consumed);
    if (missing == 0 && consumed < length) {
        // The escapes made it longer than the buffer: it would go out cut.
        free(copy);
        free(notes);
        request.text_length = 0;
        refuse(request, plan, "Too long text", "The file %s has too long text", request.path);
        return;
    }
    if (missing == 0) {
        h.alphabet = -1;
        plan.max_length = 160;
        free(copy);
        free(notes);
        return;
    }
    // Setting 2 puts the detailed notes into the message file ahead of the summary; other nonzero
    // values give the summary alone.
    if (dev.notice_ucs2 == 2 && notes)
        append_to_heap_text(&request.conversion_notes, notes, nullptr);
    free(notes);
    char summary[128];
    snprintf(summary, sizeof(summary), "NOTICE: %i characters outside the GSM alphabet, converting to UCS2",
             missing);
    // The log line skips the 8 characters of "NOTICE: ", which are meant for the message file.
    write_log_text(6, 0, summary + 8);
    if (dev.notice_ucs2 != 0)
        append_to_heap_text(&request.conversion_notes, summary, "\n");
    memcpy(request.text_buffer, copy, (size_t)length + 1);
    free(copy);
    int bytes = utf8_to_ucs2_length(request.text_buffer, length, BODY_SIZE);
    if (bytes < 0) {
        request.text_length = 0;
        refuse(request, plan, "Too long text", "The file %s has too long text", request.path);
        return;
    }
    // From here the length is in octets, two for each UCS-2 unit, and the part count relies on
    // that.
    request.text_length = bytes;
    h.alphabet = 2;
    plan.max_length = 140;
}

// Counts the parts with plan.reserve octets of each kept for the header, in the
// GSM split mode given; returns the reserve the GSM count settled on.
int count_text_parts(const send_request &request, part_plan &plan, int length, int ucs2, int mode)
{
    if (ucs2) {
        plan.parts = count_ucs2_parts(request.text_buffer, length, 140 - plan.reserve);
        plan.escape_aware = plan.parts >= 2;
        return plan.reserve;
    }
    // The GSM count may change this copy of the reserve. plan.reserve keeps its value unless the
    // caller stores what is returned, as mode 3 does.
    int reserve = plan.reserve, flag = 0;
    plan.parts = count_message_parts(request.text_buffer, length, &reserve, mode, &flag);
    plan.escape_aware = flag;
    return reserve;
}

// Characters of the text after the first `cut` units: UCS-2 counts two octets a
// character, GSM counts an escape and its code as one.
int characters_beyond(const char *text, int length, int cut, int alphabet)
{
    // Rounds up, so a single octet left over still counts as one character: 11 octets count as 6.
    if (alphabet == 2)
        return (length - cut + 1) / 2;
    int count = 0;
    // An escape at the very end has no code after it and counts as one by itself.
    for (int i = cut; i < length; i++, count++)
        if (alphabet == -1 && text[i] == 0x1B && i + 1 < length)
            i++;
    return count;
}

// Sets the number of parts, the units kept free in each and the capacity left, by the autosplit
// mode. Zero or less cuts the text to one part, and text that fits with its header stays whole in
// the other modes.
void plan_text_parts(send_request &request, part_plan &plan, int header_reserve)
{
    outgoing_header &h = request.header;
    int ucs2 = h.alphabet == 2;
    int length = request.text_length;
    int shift_header = plan.language_udh_size > 0;
    plan.parts = 1;
    plan.escape_aware = 0;

    if (h.autosplit <= 0) {
        plan.reserve = header_reserve;
        plan.part_capacity = plan.max_length - plan.reserve;
        // The part carries the first part_capacity units; the rest is cut off, in sight.
        if (length > plan.part_capacity) {
            // The text is cut rather than refused: 170 plain GSM characters without a header lose
            // 10, which goes to the log and into the file's notes.
            int lost = characters_beyond(request.text_buffer, length, plan.part_capacity, h.alphabet);
            write_log(
                5, 0,
                "The file %s has too long text for single part (Autosplit: 0) sending: %i characters not sent.",
                request.path, lost);
            char notice[128];
            snprintf(notice, sizeof(notice), "NOTICE: %i characters not sent (Autosplit: 0)", lost);
            append_to_heap_text(&request.conversion_notes, notice, "\n");
        }
        return;
    }
    // Mode 2 takes its reserve from a fixed table without the shift header's room, so such text is
    // split in mode 1.
    if (shift_header && h.autosplit == 2)
        h.autosplit = 1;
    // With no header 160 GSM units fit here, with a reserve of 8 only 152. Text that fits uses up
    // no concatenation reference.
    if (length + header_reserve <= plan.max_length) {
        plan.reserve = header_reserve;
        plan.part_capacity = plan.max_length - plan.reserve;
        return;
    }
    if (h.autosplit == 2) {
        static const int reserves[3] = {4, 6, 8};
        for (int step = 0; step < 3; step++) {
            // The reserve grows with the number of parts: 4 characters serve up to 9 parts, 6 up
            // to 99, and 8 beyond. A larger reserve can itself add parts, so the text is counted
            // again. UCS-2 characters take two octets, hence the doubling.
            plan.reserve = reserves[step] * (ucs2 ? 2 : 1);
            count_text_parts(request, plan, length, ucs2, 2);
            if (plan.parts < (step == 0 ? 10 : 100))
                break;
        }
        plan.part_capacity = plan.max_length - plan.reserve;
        if (plan.parts >= 256) {
            refuse(request, plan, "Too long text", "The file %s has too long text", request.path);
            return;
        }
    } else if (h.autosplit == 3) {
        // GSM counts escape-aware also without a shift header: a part never ends on 0x1B.
        plan.reserve = ucs2 ? 6 : header_reserve;
        // The capacity on the next line has to come from the reserve the count settled on, not
        // from the one it started with.
        plan.reserve = count_text_parts(request, plan, length, ucs2, 3);
        plan.part_capacity = plan.max_length - plan.reserve;
        if (too_many_parts(request, plan))
            return;
        // Comes after the limit check, so a refused file does not use up a reference.
        advance_concatenation_reference();
    } else {
        plan.reserve = header_reserve;
        count_text_parts(request, plan, length, ucs2, 1);
        plan.part_capacity = plan.max_length - plan.reserve;
    }
    if (plan.parts >= 2)
        write_log(7, 0, "Splitting this message into %i parts of max %i characters%s.", plan.parts,
                  ucs2 ? plan.part_capacity / 2 : plan.part_capacity, ucs2 ? " (unicode)" : "");
}

void prepare_text(send_request &request, part_plan &plan)
{
    outgoing_header &h = request.header;
    device_settings_record &dev = current_device();
    int ucs2 = h.alphabet == 2;
    plan.max_length = ucs2 ? 140 : 160;
    plan.language_udh_size = 0;

    // UCS-2 octets are never run through the shift tables, so its language
    // values are left out of the count.
    if (!ucs2)
        resolve_shift_languages(&h.language, &h.language_ext, dev.language, dev.language_ext);
    else if (h.language >= 0 || h.language_ext >= 0)
        write_log(6, 0, "Language and Language_ext do not apply to UCS2 text, file %s", request.path);

    // Checked before the body is read, because the merge and the header room below both work from
    // this header.
    if (h.udh_data[0] && !udh_text_valid(h.udh_data)) {
        refuse(request, plan, "Incorrect UDH-DATA", "The file %s has incorrect UDH-DATA.", request.path);
        return;
    }

    if (h.hex && !ucs2) {
        read_hex_coded_body(request);
    } else {
        // Conversion while reading is for alphabet 0 with both language values still at -2 after
        // the lookup above. Text for the shift tables must arrive unconverted, as
        // utf8_to_gsm_shifted expects UTF-8.
        int convert = dev.cs_convert && h.alphabet == 0 && h.language == -2 && h.language_ext == -2;
        read_text_body(request, convert, request.macros, &request.conversion_notes);
        if (convert)
            h.alphabet = -1;
    }
    if (request.text_length <= 0) {
        refuse(request, plan, request.read_error_text[0] ? request.read_error_text : "No text",
               "The file %s has no text", request.path);
        return;
    }

    if (!ucs2 && h.language >= 0 && h.language_ext >= 0) {
        request.text_buffer[request.text_length] = 0;
        if (utf8_to_gsm_shifted(request.text_buffer, BODY_BUFFER_SIZE, &request.text_length, &h.language,
                                &h.language_ext, &request.conversion_notes) != 0) {
            refuse(request, plan, "Failure with language shift tables",
                   "The file %s had failure with language shift tables, language:%i, language_ext:%i.",
                   request.path, h.language, h.language_ext);
            return;
        }
        // The text is now in GSM codes, and -1 makes the later steps treat 0x1B as an escape.
        h.alphabet = -1;
        plan.max_length = 160;
        if (h.language > 0 || h.language_ext > 0) {
            // Room in 7-bit units: one element makes a 4-octet header, 32 bits or 5 units; two
            // make 7 octets, 56 bits or exactly 8 units.
            plan.language_udh_size = h.language > 0 && h.language_ext > 0 ? 8 : 5;
            h.with_udh = 1;
            if (h.udh_data[0]) {
                // The file's own header keeps its elements; the shift elements follow them.
                if (!merge_shift_elements(h.udh_data, sizeof(h.udh_data), h.language, h.language_ext)) {
                    refuse(request, plan, "Incorrect UDH-DATA", "The file %s has incorrect UDH-DATA.",
                           request.path);
                    return;
                }
            } else {
                // The leading octet counts 3 octets for each element. Language 1 with language_ext
                // 1 gives "06 25 01 01 24 01 01".
                int n = snprintf(h.udh_data, sizeof(h.udh_data), "%02X",
                                 h.language > 0 && h.language_ext > 0 ? 6 : 3);
                if (h.language > 0)
                    n += snprintf(h.udh_data + n, sizeof(h.udh_data) - (size_t)n, " 25 01 %02X", h.language);
                if (h.language_ext > 0)
                    snprintf(h.udh_data + n, sizeof(h.udh_data) - (size_t)n, " 24 01 %02X", h.language_ext);
            }
        }
    }

    // gsm_to_iso is given no language, so text with a shift header gets no preview. Alphabet 3 is
    // converted further down and gets none here either. If memory runs out, the message goes on
    // without one.
    if (global_settings.filename_preview > 0 && h.alphabet == -1 && !h.system_message &&
        plan.language_udh_size == 0) {
        char *preview = (char *)malloc((size_t)request.text_length + 1);
        if (preview) {
            gsm_to_iso(request.text_buffer, request.text_length, preview, request.text_length + 1);
            free(request.preview_text);
            request.preview_text = preview;
        }
    }

    if (h.alphabet == 3) {
        convert_utf8_text(request, plan);
        // The result was 0 on entry, so a nonzero value here means that the conversion refused the
        // file.
        if (request.result)
            return;
    }

    // Room for the header in every part: the shift header, or the file's own.
    int header_reserve = plan.language_udh_size;
    // A header built or merged above already contains the shift elements, so its room replaces the
    // earlier figure instead of being added to it.
    if (h.udh_data[0])
        header_reserve = header_room(h.udh_data, h.alphabet == 2);
    plan_text_parts(request, plan, header_reserve);
}

}   // namespace

int header_room(const char *udh_data, int octet_based)
{
    unsigned char octets[UDH_MAX_OCTETS + 1];
    int count = udh_text_octets(udh_data, octets, UDH_MAX_OCTETS + 1);
    if (count <= 0)
        return 0;
    // GSM text is packed in 7 bits, so the header's bits are rounded up to whole units: 6 octets
    // are 48 bits and take 7 units. A header that cannot be read takes no room.
    return octet_based ? count : (count * 8 + 6) / 7;
}

// Clears what an earlier preparation left in the request, because the steps below use
// request.result to tell whether one of them refused the file.
void prepare_message_text(send_request &request, part_plan &plan)
{
    request.result = 0;
    request.text_length = 0;
    request.text_buffer[0] = 0;
    plan = part_plan();
    if (request.header.alphabet == 1)
        prepare_binary(request, plan);
    else
        prepare_text(request, plan);
    if (request.result)
        plan.parts = 0;
}
