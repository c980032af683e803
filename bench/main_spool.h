// The main process's side of a spool for the message-file benchmarks: a fresh
// directory with outgoing, checked and failed, the settings pointing at it
// (trust_outgoing on) and a quiet log, and a way to drop a file into it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/text.h"

inline void bench_put(const std::string &path, const std::string &data)
{
    FILE *f = fopen(path.c_str(), "w");
    if (!f || fwrite(data.data(), 1, data.size(), f) != data.size()) {
        perror(path.c_str());
        exit(1);
    }
    fclose(f);
}

// pattern: "<base>/name.XXXXXX"; the directory made, or exits.
inline std::string bench_main_spool(char *pattern)
{
    if (!mkdtemp(pattern)) {
        perror(pattern);
        exit(1);
    }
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
    return dir;
}
