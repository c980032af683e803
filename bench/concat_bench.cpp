// The concatenation storage: the cost of one arriving part while many parts
// of sets that never complete wait in the storage (seconds of wall time per
// arriving part, and the bench's peak memory).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "modem/modem.h"
#include "spooler/receive/concat_storage.h"
#include "spooler/receive/received_file.h"
#include "support/clock.h"
#include "support/deliver_pdu.h"
#include "support/temp_dir.h"

namespace {

// Part 1 of 2 of set i: its own reference and sender, so no set completes.
std::string waiting_pdu(int i)
{
    deliver_spec spec;
    spec.sender = "35840" + std::to_string(1000000 + i);
    spec.udh = concat_udh(i & 0xFF, 2, 1);
    spec.text = "A part whose other half never comes, number " + std::to_string(i);
    return deliver_pdu(spec);
}

void run(int waiting, int arrivals)
{
    std::string dir = make_temp_dir("cd2-concat-bench");
    set_defaults();
    process_id = 0;
    copy_text(current_device().name, sizeof current_device().name, "LTE1");
    std::string incoming = dir + "/incoming";
    mkdir(incoming.c_str(), 0755);
    copy_text(global_settings.incoming, PATH_TEXT, incoming.c_str());
    open_log((dir + "/bench.log").c_str(), LOG_DAEMON, 5);
    // Room for all of them: the cost of waiting parts, not of the bound's write-outs.
    global_settings.ic_max_parts = waiting + arrivals + 1;
    std::string storage;
    for (int i = 0; i < waiting; i++) {
        std::string pdu = waiting_pdu(i);
        storage += concat_part_prefix({1, i & 0xFF, 2, 1, ""}) + pdu + "\n";
    }
    (void)replace_file_atomically(concat_storage_path().c_str(), storage.data(), storage.size());
    double start = wall_seconds();
    for (int i = 0; i < arrivals; i++) {
        char name[RECEIVED_NAME_SIZE];
        int part = 0;
        write_incoming_file("", waiting_pdu(waiting + i).c_str(), name, &part, 0);
    }
    double each = (wall_seconds() - start) / arrivals;
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    printf("concat: %5i parts waiting: %.4f s per arriving part, peak memory %.1f MB\n", waiting, each,
           usage.ru_maxrss / 1024.0);
    close_log();
    remove_tree(dir);
}

}   // namespace

int main(int argc, char **argv)
{
    int arrivals = argc > 1 ? atoi(argv[1]) : 50;
    for (int waiting : {250, 1000})
        run(waiting, arrivals);
    return 0;
}
