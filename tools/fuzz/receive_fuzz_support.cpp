/*
 * Gives the receive targets a private spool and log, made on the first setup call and reused for
 * the whole process. Each input then sets its options, runs, and has the spool and log emptied, so
 * files from one input cannot affect the next. An exit handler removes the directory tree.
 */
#include "receive_fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "spooler/msgfiles/language.h"

namespace {

std::string top, incoming, report, log;

// Unlinks plain entries only; a directory that cannot be opened counts as empty.
void empty_directory(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr)
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            unlink((dir + "/" + e->d_name).c_str());
    if (d)
        closedir(d);
}

}   // namespace

const std::string &receive_fuzz_setup()
{
    if (!incoming.empty())
        return incoming;
    // mkdtemp writes the final name into this array, so it must be writable.
    char pattern[] = "/dev/shm/cd2-fuzz.XXXXXX";
    if (!mkdtemp(pattern))
        abort();
    top = pattern;
    incoming = top + "/incoming";
    report = top + "/report";
    mkdir(incoming.c_str(), 0755);
    mkdir(report.c_str(), 0755);
    set_defaults();
    reset_language();
    process_id = 0;
    device_settings_record &dev = device_settings[0];
    copy_text(dev.name, sizeof dev.name, "LTE1");
    copy_text(process_title, sizeof process_title, "LTE1");
    dev.incoming = 1;
    dev.detect_message_routing = 1;
    copy_text(global_settings.incoming, PATH_TEXT, incoming.c_str());
    copy_text(global_settings.report, PATH_TEXT, report.c_str());
    // Every level is formatted; the file is emptied after each input.
    log = top + "/log";
    open_log(log.c_str(), LOG_DAEMON, 7);
    // Runs before the strings above are destroyed, since they were constructed before this
    // registration. rmdir needs empty directories, so the contents go first and top last.
    atexit([] {
        receive_fuzz_clean();
        unlink(log.c_str());
        rmdir(incoming.c_str());
        rmdir(report.c_str());
        rmdir(top.c_str());
    });
    return incoming;
}

// For example, 0x81 turns incoming_utf8 on, Unicode conversion off and selects "old".
void receive_fuzz_settings(uint8_t options)
{
    global_settings.incoming_utf8 = options & 1;
    global_settings.decode_unicode_text = (options >> 1) & 1;
    copy_text(device_settings[0].mode, sizeof device_settings[0].mode, options & 0x80 ? "old" : "new");
}

void fuzz_check(bool ok)
{
    if (!ok)
        abort();
}

void receive_fuzz_clean()
{
    empty_directory(incoming);
    empty_directory(report);
    if (truncate(log.c_str(), 0) != 0)
        abort();
}
