// The modem handler's side of the status service.
#include "status/status.h"

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "modem/modem.h"
#include "status/channel.h"
#include "status/status_poll.h"

namespace {

// Belongs to this modem handler only; a fork never inherits a live one.
status_channel publisher;

}   // namespace

void init_status_publisher()
{
    if (publisher.socket || global_settings.status_port <= 0)
        return;   // port 0: the status channel is off
    status_channel_connect(publisher, global_settings.status_port);
}

void publish_modem_status(const char *name)
{
    cellular_status_entry entry;
    status_entry_clear(entry);
    copy_text(entry.device, sizeof entry.device, name);
    device_settings_record &dev = current_device();
    if (!dev.modem_disabled) {
        // With keep_open off the loop may have closed the port; a command on a
        // closed port would wait errorsleeptime seconds per command.
        int opened_here = 0;
        if (modem_handle < 0) {
            if (ensure_modem_open())
                opened_here = 1;
            else
                write_log(6, 0, "Status poll skipped: the modem port cannot be opened");
        }
        if (modem_handle >= 0)
            poll_modem_status(entry, put_command);
        if (opened_here)
            close_modem(0);
    }
    status_channel_publish(publisher, entry);
}
