// Administrative messages of a modem handler.
#include "spooler/handler/admin_message.h"

#include <cstring>
#include <ctime>

#include "coding/charset.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "modem/modem.h"
#include "spooler/send/send_part.h"

namespace {

// The process's alert window; both start at 0 in every handler process.
time_t alert_window_start = 0;
int alert_count = 0;

const int one_part_septets = 160;

// Length of the longest start of the GSM codes that fits into one part,
// without parting an escape from its code.
int one_part_length(const char *gsm, int length)
{
    int n = 0;
    while (n < length) {
        int width = gsm[n] == 0x1B && n + 1 < length ? 2 : 1;
        if (n + width > one_part_septets)
            break;
        n += width;
    }
    return n;
}

}   // namespace

void admin_message_reset(time_t window_start, int count)
{
    alert_window_start = window_start;
    alert_count = count;
}

void send_admin_message(int *quick, const char *text)
{
    device_settings_record &dev = current_device();
    const char *destination = dev.admin_to[0] ? dev.admin_to : global_settings.admin_to;
    if (!destination[0])
        return;

    time_t now = mono_seconds();
    if (alert_window_start == 0)
        alert_window_start = now;
    if (dev.adminmessage_count_clear > 0 &&
        (now >= alert_window_start + dev.adminmessage_count_clear || now < alert_window_start)) {
        if (alert_count > 0)
            write_log(6, 0, "Alert limit counter cleared, it was %i.", alert_count);
        alert_window_start = now;
        alert_count = 0;
    }
    if (dev.adminmessage_limit > 0 && alert_count >= dev.adminmessage_limit) {
        write_log(6, 0, "Alert limit reached, did not send: %s", text);
        return;
    }

    int was_open = modem_handle >= 0;
    if (!was_open && !ensure_modem_open())
        return;
    if (alert_count == 0)
        alert_window_start = mono_seconds();
    alert_count++;   // counted before the send, whatever its outcome
    write_log(6, 0, "Sending an administrative message: %s", text);

    char gsm[256];
    int length = text_to_gsm(text, (int)strlen(text), gsm, sizeof gsm, global_settings.outgoing_utf8, nullptr,
                             nullptr);
    // 255 septets are no SMS: one part is all an alert gets.
    int fits = one_part_length(gsm, length);
    if (fits < length) {
        write_log(5, 0,
                  "Administrative message is longer than one SMS, sending its first %i of %i characters.",
                  fits, length);
        length = fits;
        gsm[length] = 0;
    }

    part_request part;
    // No pdu_lines: no "PDU:" line of an alert may join the next message file's.
    part.from = "Quorad3";
    part.to = destination;
    part.text = gsm;
    part.text_length = length;
    part.quick = *quick;
    part.submit.report = dev.report > 0 ? dev.report : 0;
    part.retries = dev.send_retries < 1 ? 2 : -1;
    part.submit.reply_path = dev.reply_path;
    char message_ids[4096];
    message_ids[0] = 0;
    // send_part logs success or failure itself; an alert has nothing more to do.
    send_part(part, message_ids, sizeof message_ids);
    if (!was_open)
        close_modem(0);
}
