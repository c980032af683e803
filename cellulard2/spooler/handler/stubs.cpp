// Steps of the modem handler that are not built yet: each logs that it was
// called and does nothing, so the loop runs through them in order.
#include "foundation/log.h"
#include "foundation/settings.h"
#include "modem/modem.h"
#include "spooler/handler/modem_commands.h"
#include "spooler/handler/phonecalls.h"
#include "spooler/handler/suspend.h"
#include "spooler/send/voice_call.h"

#include "foundation/text.h"

int check_suspend(int started)
{
    write_log(7, 0, "check_suspend (%i): not built", started);
    return 1;
}

int cmd_to_modem(const char *command, int count)
{
    write_log(7, 0, "cmd_to_modem %i (%s): not built", count, command);
    // Keeps the one outcome the regular run relies on: a port that will not open.
    if (!current_device().modem_disabled && !ensure_modem_open())
        return 0;
    return 1;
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

void make_voice_call(send_request &request)
{
    // Not "made": a voice-call file must not be reported as done.
    write_log(7, 0, "make_voice_call: not built");
    copy_text(request.fail_reason, sizeof(request.fail_reason), "Voice calls are not supported");
    request.result = -2;
}
