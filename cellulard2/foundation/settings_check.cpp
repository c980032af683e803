// Checks of a modem's settings, at start-up and when a modem handler reads its own again.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "foundation/log.h"
#include "foundation/settings.h"
#include "foundation/sys.h"

// Checks of one modem that the spooler relies on; each problem is logged.
int check_device_settings(const device_settings_record &d)
{
    int problems = 0;
    auto fail = [&](const char *text) {
        write_log_text(2, 0, text);
        problems++;
    };
    char text[512];
    int m = d.check_memory_method;
    if (m != 0 && m != 1 && m != 2 && m != 3 && m != 4 && m != 31 && m != 41 && m != 5) {
        snprintf(text, sizeof text, "Device %s has invalid value for check_memory_method (%i).", d.name, m);
        fail(text);
    } else if ((m == 3 || m == 4 || m == 31 || m == 41 || m == 5) && !d.cmgl_value[0]) {
        snprintf(text, sizeof text, "Device %s uses check_memory_method %i but cmgl_value is not defined.",
                 d.name, m);
        fail(text);
    }
    if (d.pdu_from_file[0] && m != 0 && m != 1) {
        snprintf(text, sizeof text,
                 "Device %s uses pdu_from_file but it can be used only with check_memory_method "
                 "values %i or %i.",
                 d.name, 0, 1);
        fail(text);
    }
    if (d.priviledged_numbers[0] && m != 31 && m != 41 && m != 5) {
        snprintf(text, sizeof text,
                 "Device %s has priviledged_numbers defined but it can only be used with "
                 "check_memory_method values %i, %i or %i.",
                 d.name, 31, 41, 5);
        fail(text);
    }
    if (d.voicecall_cpas && d.voicecall_clcc) {
        snprintf(text, sizeof text, "Device %s has both voicecall_cpas and voicecall_clcc set; use only one.",
                 d.name);
        fail(text);
    }
    if (!d.device[0] && !d.modem_disabled) {
        snprintf(text, sizeof text, "Device %s has no device setting.", d.name);
        fail(text);
    }
    return problems;
}

int device_port_opens(const device_settings_record &d, char *why, size_t size)
{
    if (d.device[0] == '/') {
        unique_fd fd(sys_open(d.device, O_RDWR | O_NOCTTY | O_NONBLOCK));
        if (!fd) {
            snprintf(why, size, "cannot open %s: %s", d.device, strerror(errno));
            return 0;
        }
        return 1;
    }
    if (strchr(d.device, ':'))
        return 1;   // network modem: connected by the modem link when needed
    snprintf(why, size, "%s is neither a device path nor host:port", d.device);
    return 0;
}
