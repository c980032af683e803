// The receive path: 1,000 messages preloaded into the simulated modem are
// read, written as files and deleted by the receive loop, for the reading
// methods in turn (messages per second, CPU time of the engine per message).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/stats.h"
#include "foundation/text.h"
#include "modem/modem.h"
#include "spooler/state/handler_state.h"
#include "spooler/receive/receive_loop.h"
#include "spooler/receive/receive_read.h"
#include "support/clock.h"
#include "support/dir_list.h"
#include "support/modemsim.h"

namespace {

// preloaded_state deals these out by index modulo 4, so 1000 messages hold each of them 250 times.
const char *const PDUS[] = {
    "0791534850020200040C915348103254760000622152010000000BC8329BFD06DDDF723619",
    "0791534850020200040C9153481032547600086221520100000010041F04400438043204350442002020AC",
    "0791534850020200040ED04F78591EA6BFE50000622152010000000CD9775D0E1287D961F7B80C",
    "079153485002020006050C91534810325476622152010000006221520100500000",
};

int count_files(const std::string &directory)
{
    return static_cast<int>(visible_names(directory).size());
}

// The store as the simulator's initial state: count messages in SM.
std::string preloaded_state(int count)
{
    // Builds the JSON members "1", "2" and so on, with a comma before all but the first. Status 0
    // marks a message as received but unread.
    std::string store;
    for (int i = 1; i <= count; i++)
        store += (i > 1 ? "," : "") + std::string("\"") + std::to_string(i) + "\": {\"pdu\": \"" +
                 PDUS[i % 4] + "\", \"stat\": 0}";
    // The memory is ten places larger than the number of messages, so it is not full at the start.
    return "{\"echo\": false, \"mem_total\": " + std::to_string(count + 10) + ", \"store\": {\"SM\": {" +
           store + "}, \"ME\": {}}}";
}

// Measures one reading method on a fresh simulator. Returns 1 only when the files found afterwards
// equal the messages preloaded.
int run(int method, const char *label, int count)
{
    modem_simulator sim;
    modemsim_options options;
    options.tcp = true;
    options.initial_state = preloaded_state(count);
    if (!sim.start(options)) {
        fprintf(stderr, "receive bench: %s\n", sim.error().c_str());
        return 0;
    }
    set_defaults();
    process_id = 0;
    // The runs share one process and preload the same PDUs, so what an earlier run remembered as
    // written must go first.
    forget_all_written_messages();
    device_settings_record &dev = current_device();
    copy_text(dev.name, sizeof dev.name, "LTE1");
    copy_text(process_title, sizeof process_title, "LTE1");
    copy_text(dev.device, sizeof dev.device, sim.device().c_str());
    dev.check_memory_method = method;
    std::string incoming = sim.dir() + "/incoming", report = sim.dir() + "/report";
    mkdir(incoming.c_str(), 0755);
    mkdir(report.c_str(), 0755);
    copy_text(global_settings.incoming, PATH_TEXT, incoming.c_str());
    copy_text(global_settings.report, PATH_TEXT, report.c_str());
    std::string log = sim.dir() + "/bench.log";
    open_log(log.c_str(), LOG_DAEMON, 5);
    // The size depends on the method, so the buffer is allocated zeroed for each run and released
    // at its end.
    handler_state.check_memory_buffer_size = check_memory_buffer_size_for(method);
    handler_state.check_memory_buffer =
        static_cast<char *>(calloc(1, handler_state.check_memory_buffer_size));

    int quick = 0;
    // Starts after the setup, but the first pass falls inside the measured time.
    double start = wall_seconds(), cpu_start = cpu_seconds();
    // A listing holds what fits into its buffers; the handler reads the rest in later passes.
    int calls = 0;
    // Ends when a pass returns nothing more. The bound of count passes stops the loop if messages
    // were read but never left the store. The last, empty pass is timed but not counted in calls.
    while (receivesms(&quick, 0) > 0 && calls < count)
        calls++;
    double wall = wall_seconds() - start, used = cpu_seconds() - cpu_start;
    // The files on disk are the proof of success, not the return values. Both directories count,
    // since a status report is not an incoming message.
    int written = count_files(incoming) + count_files(report);
    // With no file written the divisor becomes 1, so the line can still be printed and shows the
    // messages as missing.
    printf("receive: method %-2i (%s): %4i of %i messages in %i passes, %6.0f messages/s, "
           "%6.1f us CPU of the engine each%s\n",
           method, label, written, count, calls, written / wall, used / (written ? written : 1) * 1e6,
           written == count ? "" : " (MESSAGES MISSING)");
    close_modem(1);
    close_log();
    release_check_memory_buffer();
    return written == count;
}

}   // namespace

int main(int argc, char **argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 1000;
    int ok = 1;
    // All four methods run even if an earlier one lost messages; the exit status is 1 if any did.
    ok &= run(1, "AT+CPMS? and one AT+CMGR each", count);
    ok &= run(31, "sorted AT+CMGL listing", count);
    ok &= run(41, "listing, deleted after the pass", count);
    ok &= run(5, "listing, grouped", count);
    return ok ? 0 : 1;
}
