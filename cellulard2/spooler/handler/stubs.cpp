// Steps of the modem handler that are not built yet: each logs that it was
// called and does nothing, so the loop runs through them in order.
#include "foundation/log.h"
#include "foundation/settings.h"
#include "modem/modem.h"
#include "spooler/handler/admin_message.h"
#include "spooler/receive/concatenation_purge.h"
#include "spooler/handler/phonecalls.h"
#include "spooler/receive/routed_messages.h"
#include "spooler/handler/sending_limits.h"

#include "foundation/text.h"

int message_limit_counter = 0;

void check_message_count_clear(time_t *message_count_start, int *counter)
{
    write_log(7, 0, "check_message_count_clear: not built");
}

void check_admin_request(int *quick, int *send_failures)
{
    write_log(7, 0, "check_admin_request: not built");
}

void check_message_limit_reached(int *quick, int *send_failures, int counter)
{
    write_log(7, 0, "check_message_limit_reached (%i): not built", counter);
}

int max_continuous_sending_reached(time_t sending_started, int sent_in_run)
{
    write_log(7, 0, "max_continuous_sending_reached: not built");
    return 0;
}

void handle_routed_messages()
{
    write_log(7, 0, "handle_routed_messages: not built");
}

void send_admin_message(int *quick, const char *text)
{
    write_log(7, 0, "send_admin_message: not built");
}

void purge_concatenation_storage()
{
    write_log(7, 0, "purge_concatenation_storage: not built");
}

int write_phonecall_file(const char *number, int toa, const char *name)
{
    write_log(7, 0, "write_phonecall_file (%s): not built", number);
    return 1;
}

int read_phonecall_entries()
{
    write_log(7, 0, "read_phonecall_entries: not built");
    return 0;
}

