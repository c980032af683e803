// Terminal mode: what the user types goes to the modem, what the modem says
// goes to standard output, until the user leaves.
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "modem/modem.h"
#include "modem/port.h"

namespace {

int write_stdout(const char *data, size_t size)
{
    while (size) {
        ssize_t n = write(1, data, size);
        if (n < 0)
            return 0;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 1;
}

void print(const char *text)
{
    write_stdout(text, strlen(text));
}

// One typed line to the modem: CR ends it; a trailing "^Z" sends Ctrl-Z instead (ends a PDU).
int send_line(char *line)
{
    size_t len = strcspn(line, "\r\n");
    line[len] = '\0';
    char out[1100];
    if (len >= 2 && strcmp(line + len - 2, "^Z") == 0)
        snprintf(out, sizeof out, "%.*s\x1A", static_cast<int>(len - 2), line);
    else
        snprintf(out, sizeof out, "%s\r", line);
    return port_write_all(modem_handle, out, strlen(out), 10000);
}

}   // namespace

int communicate_mode()
{
    if (!ensure_modem_open())
        return 0;
    char banner[PATH_TEXT + 128];   // whole with a name of 31 and a device of 4095 characters
    snprintf(banner, sizeof banner,
             "Communicating with %s (%s). Type commands; a line ending in ^Z ends a PDU; \"exit\" or Ctrl-D "
             "leaves.\n",
             current_device().name, current_device().device);
    print(banner);
    char typed[1024];
    size_t typed_len = 0;
    while (!terminate) {
        pollfd fds[2] = {{0, POLLIN, 0}, {modem_handle, POLLIN, 0}};
        int r = poll(fds, 2, 1000);
        if (r <= 0)
            continue;
        if (fds[1].revents) {
            char chunk[1024];
            long n = port_read_available(modem_handle, chunk, sizeof chunk);
            if (n < 0) {
                print("\nThe modem connection was lost.\n");
                close_modem(1);
                return 0;
            }
            write_stdout(chunk, static_cast<size_t>(n));
        }
        if (fds[0].revents) {
            char chunk[256];
            ssize_t n = read(0, chunk, sizeof chunk);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; i++) {
                if (chunk[i] != '\n' && typed_len < sizeof typed - 1) {
                    typed[typed_len++] = chunk[i];
                    continue;
                }
                typed[typed_len] = '\0';
                typed_len = 0;
                if (strcasecmp(typed, "exit") == 0) {
                    close_modem(0);
                    return 1;
                }
                if (!send_line(typed)) {
                    print("\nCannot write to the modem.\n");
                    close_modem(1);
                    return 0;
                }
            }
        }
    }
    close_modem(0);
    return 1;
}
