// Sending limits of a modem handler.
#include "spooler/handler/sending_limits.h"

#include <cstdio>
#include <cstring>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/shared_request.h"
#include "foundation/timing.h"
#include "spooler/handler/admin_message.h"

void check_message_count_clear(time_t *message_count_start, int *counter)
{
    int period = current_device().message_count_clear;
    if (period <= 0)
        return;
    time_t now = mono_seconds();
    // A start "in the future" means the clock was set back: the period is over.
    if (now >= *message_count_start && now < *message_count_start + period)
        return;
    if (*counter > 0)
        write_log(5, 0, "Message limit counter cleared, it was %i.", *counter);
    *message_count_start = now;
    *counter = 0;
}

void check_message_limit_reached(int *quick, int * /*send_failures*/, int counter)
{
    int limit = current_device().message_limit;
    // Equality, not "at least": the loop stops at the limit, so the notice goes once a period.
    if (limit <= 0 || counter != limit)
        return;
    format_shared_text("Message limit %i is reached.", limit);
    write_log_text(4, 0, shared_text);
    alarm_text(4, shared_text);
    char text[256];
    snprintf(text, sizeof text, "Quorad3: %s: Message limit %i is reached.", process_title, limit);
    send_admin_message(quick, text);
}

int max_continuous_sending_reached(time_t sending_started, int sent_in_run)
{
    int limit = global_settings.max_continuous_sending;
    int own = current_device().max_continuous_sending;
    if (own != -1)
        limit = own;
    if (limit <= 0)
        return 0;
    time_t now = mono_seconds();
    if (now < sending_started + limit)
        return 0;
    write_log(7, 0, "Max continuous sending time reached, will do other tasks and then continue.");
    if (sent_in_run != 0) {
        int seconds = (int)(now - sending_started);
        write_log(6, 0, "Sent %d messages in %d sec. Average time for one message: %.1f sec.", sent_in_run,
                  seconds, (double)seconds / sent_in_run);
    }
    return 1;
}

void check_admin_request(int *quick, int * /*send_failures*/)
{
    char request[SHARED_REQUEST_SIZE];
    // Taken out before it is sent: a failed sending does not repeat it.
    if (!shared_request_take(current_device().name, request, sizeof request))
        return;
    const char *text = strchr(request, ' ') + 1;
    write_log(5, 0, "Mainprocess asked to send: %s", text);
    send_admin_message(quick, text);
}
