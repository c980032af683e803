// Opening and closing the modem port of the current modem handler.
#include <cstdio>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/timing.h"
#include "modem/modem.h"
#include "modem/port.h"

unsigned modem_port_openings = 0;

int ensure_modem_open()
{
    if (modem_handle >= 0)
        return 1;
    device_settings_record &dev = current_device();
    int tries = dev.device_open_retries > 0 ? dev.device_open_retries : 1;
    for (int attempt = 1; attempt <= tries; attempt++) {
        char error[512];
        int fd = open_modem_port(error, sizeof error);
        if (fd >= 0) {
            modem_handle = fd;
            modem_port_openings++;
            write_log(7, 0, "Opened the modem port %s", dev.device);
            if (modem_port_openings == 1) {
                // A predecessor killed after the prompt leaves the modem taking a PDU:
                // ESC cancels it, and the modem's answer to that is no answer of ours.
                if (port_write_all(fd, "\x1b", 1, 1000) && port_wait_readable(fd, 200) == 1)
                    port_discard_input(fd);
            }
            return 1;
        }
        format_shared_text("Cannot open the modem port %s (try %i of %i): %s", dev.device, attempt, tries,
                           error);
        write_log_text(3, 1, shared_text);
        if (dev.device_open_alarm_after > 0 && attempt == dev.device_open_alarm_after)
            alarm_text(2, shared_text);
        if (attempt < tries && sleep_seconds(dev.device_open_errorsleeptime))
            break;
    }
    return 0;
}

int close_modem(int force)
{
    if (modem_handle < 0)
        return 0;
    if (!force && current_device().keep_open)
        return 1;
    port_discard_input(modem_handle);
    forget_carried_input();
    if (sys_close(modem_handle) < 0)
        write_log(4, 1, "Cannot close the modem port %s: %s", current_device().device, sys_error());
    modem_handle = -1;
    write_log(7, 0, "Closed the modem port %s", current_device().device);
    return 0;
}
