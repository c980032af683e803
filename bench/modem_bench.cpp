// AT exchanges per second through put_command against the simulated modem.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <syslog.h>
#include <time.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "modem/modem.h"
#include "support/clock.h"
#include "support/modemsim.h"

namespace {

// Each call starts its own simulator and opens the modem anew. Returns 1 only when the start
// succeeded and no exchange failed.
int run(bool tcp, int log_level, const char *command, const char *label, int count)
{
    modem_simulator sim;
    modemsim_options options;
    options.tcp = tcp;
    options.initial_state = "{\"echo\": false}";
    if (!sim.start(options)) {
        fprintf(stderr, "modem bench: %s\n", sim.error().c_str());
        return 0;
    }
    set_defaults();
    process_id = 0;
    device_settings_record &dev = current_device();
    copy_text(dev.name, sizeof dev.name, "LTE1");
    copy_text(dev.device, sizeof dev.device, sim.device().c_str());
    std::string log = sim.dir() + "/bench.log";
    open_log(log.c_str(), LOG_DAEMON, log_level);
    if (!ensure_modem_open())
        return 0;
    char answer[512];
    // Goes out before the clocks start, so opening the modem and this first exchange are not part
    // of the figure.
    put_command("ATE0\r", answer, sizeof answer, "default", OK_OR_ERROR);
    int failed = 0;
    double start = wall_seconds(), cpu_start = cpu_seconds();
    // A failed exchange is counted but does not stop the loop, so the rate still covers count
    // exchanges and the printed line is marked.
    for (int i = 0; i < count; i++)
        if (put_command(command, answer, sizeof answer, "default", OK_OR_ERROR) <= 0)
            failed++;
    double wall = wall_seconds() - start, used = cpu_seconds() - cpu_start;
    // CPU seconds become microseconds per exchange: 0.05 s over 2000 exchanges is 25 us.
    printf("modem: %-9s over %s, log level %i: %7.0f exchanges/s, %6.1f us CPU of the engine each%s\n", label,
           tcp ? "tcp" : "pty", log_level, count / wall, used / count * 1e6, failed ? " (SOME FAILED)" : "");
    close_modem(1);
    close_log();
    return failed == 0;
}

}   // namespace

int main(int argc, char **argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 2000;
    int ok = 1;
    // The &= runs the remaining cases even after one has failed. The second and third differ only
    // in log level, so their gap is the price of debug logging.
    ok &= run(false, 3, "AT\r", "AT", count);
    ok &= run(false, 3, "AT+CSQ\r", "AT+CSQ", count);
    ok &= run(false, 7, "AT+CSQ\r", "AT+CSQ", count);
    ok &= run(true, 3, "AT\r", "AT", count);
    ok &= run(true, 3, "AT+CSQ\r", "AT+CSQ", count);
    return ok ? 0 : 1;
}
