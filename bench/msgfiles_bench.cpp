// Message-file figures: outgoing checks per second (outgoing -> checked, and
// refusals into failed), reading one file's header and body, and replacing a
// result block. Prints one line per figure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "main_spool.h"
#include "spooler/msgfiles/outgoing_check.h"
#include "spooler/msgfiles/outgoing_read.h"
#include "spooler/msgfiles/result_headers.h"

// User and system time of this process together; time spent waiting for the disk is not in it.
static double cpu_seconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The steady clock has an arbitrary zero, so only differences between two calls mean anything.
static double wall_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char **argv)
{
    int files = argc > 1 ? atoi(argv[1]) : 1000;
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/cd2-msgfiles-bench.XXXXXX";
    std::string dir = bench_main_spool(pattern);

    std::string good =
        "To: +358 40 1234567\nFrom: bench\nAlphabet: ISO\nReport: yes\n\n" + std::string(140, 'a') + "\n";
    // Has no To: line, which is what gets it refused.
    std::string bad = "From: bench\n\nno destination\n";
    struct {
        const char *what;
        const std::string *content;
    } runs[] = {{"accepted into checked", &good}, {"refused into failed", &bad}};
    for (const auto &run : runs) {
        // The whole batch is written before the clocks are read, so creating the files is not
        // counted.
        for (int i = 0; i < files; i++)
            bench_put(dir + "/outgoing/m" + std::to_string(i), *run.content);
        double w0 = wall_seconds(), c0 = cpu_seconds();
        int handled = 0;
        // Drains outgoing: the loop ends at the first call that returns 0. The handled count, not
        // the number of files written, is the divisor below.
        while (check_outgoing_file())
            handled++;
        double w = wall_seconds() - w0, c = cpu_seconds() - c0;
        printf("outgoing check, %s: %d files, %.0f files/s, %.1f us CPU per file\n", run.what, handled,
               handled / w, c * 1e6 / (handled ? handled : 1));
    }

    std::string one = dir + "/one";
    bench_put(one, good);
    // Static storage keeps the header and the buffers off the stack.
    static outgoing_header header;
    static char text[BODY_BUFFER_SIZE];
    static char macros[MACRO_LIST_SIZE];
    const int reads = 20000;
    double c0 = cpu_seconds();
    // The same file is read every time, so after the first pass it comes from the page cache, and
    // the figure is the work of reading and parsing.
    for (int i = 0; i < reads; i++) {
        int length = 0;
        read_outgoing_header(one.c_str(), 0, &header, macros);
        read_message_body(one.c_str(), 0, 0, text, &length, macros, nullptr);
    }
    printf("read header and body: %.1f us CPU per file\n", (cpu_seconds() - c0) * 1e6 / reads);

    char removal[REMOVAL_LIST_SIZE];
    result_header_removal_list(removal, sizeof removal);
    const int rewrites = 2000;
    c0 = cpu_seconds();
    // Wall time is taken as well because waiting for a sync costs time but little CPU.
    double w0 = wall_seconds();
    // All passes rewrite the same file, each with a different number in its reason line.
    for (int i = 0; i < rewrites; i++)
        rewrite_header(one.c_str(), removal, nullptr, "Fail_reason: bench %d\nFailed: now\n", i);
    printf("rewrite result block (fsync, rename): %.1f us CPU, %.0f us wall per file\n",
           (cpu_seconds() - c0) * 1e6 / rewrites, (wall_seconds() - w0) * 1e6 / rewrites);
    close_log();
    // The exit status tells only whether the directory could be removed; the figures above do not
    // affect it.
    return system(("rm -rf '" + dir + "'").c_str()) == 0 ? 0 : 1;
}
