// Figures of the foundation paths that run per message: reading the
// configuration, the locked move of a message file, a log line, a hook run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <syslog.h>

#include "foundation/files.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/run.h"
#include "foundation/settings.h"
#include "foundation/test_dir.h"
#include "foundation/text.h"

using bench_clock = std::chrono::steady_clock;

static double micros_since(bench_clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(bench_clock::now() - start).count();
}

int main()
{
    test_dir dir;
    std::string text = "devices = LTE1, LTE2, LTE3, LTE4\nloglevel = 6\n";
    for (const char *d : {"outgoing", "checked", "incoming", "failed", "sent"})
        text += std::string(d) + " = " + dir.mkdir(d) + "\n";
    text += "[queues]\nA = /q/a\nB = /q/b\n[providers]\nA = 358, 46\nB = 4\n";
    text += "[default]\nread_timeout = 9\nincoming = yes\nqueues = A, B\n[LTE*]\ncs_convert = no\n";
    for (int i = 1; i <= 4; i++)
        text += "[LTE" + std::to_string(i) + "]\ndevice = /dev/ttyUSB" + std::to_string(i) +
                "\nbaudrate = 115200\nregular_run_cmd = AT+CSQ\n";
    std::string conf = dir.write("quorad.conf", text);
    copy_text(config_file, sizeof config_file, conf.c_str());

    const int config_rounds = 200;
    auto start = bench_clock::now();
    for (int i = 0; i < config_rounds; i++) {
        set_defaults();
        if (!read_config())
            return 1;
    }
    printf("read_config (4 modems, queues): %.1f us per read\n", micros_since(start) / config_rounds);

    open_log((dir / "engine.log").c_str(), LOG_DAEMON, 7);
    const int lines = 20000;
    start = bench_clock::now();
    for (int i = 0; i < lines; i++)
        write_log(6, 0, "Moved file %s/msg%i to %s", "/var/spool/sms/outgoing", i, "/var/spool/sms/checked");
    printf("write_log to a file: %.2f us per line\n", micros_since(start) / lines);

    const int files = 500;
    for (int i = 0; i < files; i++)
        dir.write("outgoing/msg" + std::to_string(i), "To: 358401234567\n\nHello there, this is a "
                                                      "message of ordinary length.\n");
    char new_path[4096];
    move_options keep_name;
    keep_name.keep_name = 1;
    std::string out = dir / "outgoing", checked = dir / "checked";
    start = bench_clock::now();
    for (int i = 0; i < files; i++) {
        std::string path = out + "/msg" + std::to_string(i);
        if (move_file_locked(path.c_str(), checked.c_str(), keep_name, new_path, sizeof new_path) != 0)
            return 1;
    }
    double per_move = micros_since(start) / files;
    printf("move_file_locked (fsync, keep name): %.1f us per file, %.0f files/s\n", per_move, 1e6 / per_move);

    copy_text(temp_dir, sizeof temp_dir, dir.path().c_str());
    const int runs = 50;
    start = bench_clock::now();
    for (int i = 0; i < runs; i++)
        run_external("true", "eventhandler");
    printf("run_external (\"true\", output captured): %.2f ms per run\n", micros_since(start) / runs / 1000);
    close_log();
    return 0;
}
