// Pick-up figures: the main process's CPU per message (pick-up, checks, move
// to the queue) with 100, 1,000 and 10,000 files waiting in outgoing, and for
// comparison the same with the directory scanned afresh for every pick.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "spooler/msgfiles/outgoing_check.h"
#include "spooler/msgfiles/pickup.h"
#include "support/clock.h"

static void put(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) {
        perror(path.c_str());
        exit(1);
    }
    fclose(f);
}

int main(int argc, char **argv)
{
    int measured = argc > 1 ? atoi(argv[1]) : 200;
    // On tmpfs, as the spool is on the device.
    char pattern[] = "/dev/shm/cd2-pickup-bench.XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    std::string dir = pattern;
    set_defaults();
    copy_text(process_title, sizeof process_title, "quorad");
    for (const char *sub : {"outgoing", "checked", "failed"})
        mkdir((dir + "/" + sub).c_str(), 0755);
    copy_text(global_settings.outgoing, sizeof global_settings.outgoing, (dir + "/outgoing").c_str());
    copy_text(global_settings.checked, sizeof global_settings.checked, (dir + "/checked").c_str());
    copy_text(global_settings.failed, sizeof global_settings.failed, (dir + "/failed").c_str());
    global_settings.trust_outgoing = 1;
    open_log((dir + "/bench.log").c_str(), 0, 3);
    std::string good = "To: +358 40 1234567\nFrom: bench\n\n" + std::string(140, 'a') + "\n";

    bool compare = !(argc > 2 && std::string(argv[2]) == "index");
    for (bool rescan : {false, true}) {
        if (rescan && !compare)
            break;
        for (int waiting : {100, 1000, 10000}) {
            if (system(("rm -rf '" + dir + "'/outgoing/* '" + dir + "'/checked/*").c_str()) != 0)
                return 1;
            pickup_forget_indexes();
            for (int i = 0; i < waiting; i++)
                put(dir + "/outgoing/m" + std::to_string(100000 + i), good);
            // The first message builds the index: the cost of one scan, paid once, shown apart.
            double first = cpu_seconds();
            if (!check_outgoing_file())
                return 1;
            first = cpu_seconds() - first;
            int n = waiting - 1 < measured ? waiting - 1 : measured;
            double c0 = cpu_seconds();
            int handled = 0;
            while (handled < n) {
                if (rescan)
                    pickup_forget_indexes();
                if (!check_outgoing_file())
                    break;
                handled++;
            }
            double c = cpu_seconds() - c0;
            printf("main process, %s, %5d waiting: %8.1f us CPU per message (%d messages), first %.1f ms\n",
                   rescan ? "scan per pick (before)" : "kept index           ", waiting,
                   c * 1e6 / (handled ? handled : 1), handled, first * 1e3);
        }
    }
    close_log();
    return system(("rm -rf '" + dir + "'").c_str()) == 0 ? 0 : 1;
}
