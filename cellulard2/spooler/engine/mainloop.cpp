// Main spooler loop.
#include "spooler/engine/mainloop.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/timing.h"
#include "spooler/hooks/hooks.h"
#include "spooler/msgfiles/outgoing_check.h"
#include "spooler/engine/pidfile.h"
#include "spooler/engine/signals.h"
#include "spooler/engine/startup_check.h"
#include "spooler/engine/termination.h"

namespace {

// True when the child has ended; text then holds its status text.
bool child_ended(pid_t pid, char *text, int size)
{
    int status = 0;
    if (sys_waitpid(pid, &status, WNOHANG) != pid)
        return false;
    describe_wait_status(status, text, size);
    return true;
}

}   // namespace

void describe_wait_status(int status, char *text, int size)
{
    if (WIFEXITED(status))
        snprintf(text, (size_t)size, " Exited, status %d.", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        snprintf(text, (size_t)size, " Killed by signal %d.", WTERMSIG(status));
    else
        text[0] = 0;
}

void reap_children()
{
    if (!sigchld_received)
        return;
    sigchld_received = 0;
    char text[128];
    for (int slot = 0; slot < 4; slot++) {
        if (modem_handler_pid[slot] == 0 || !child_ended(modem_handler_pid[slot], text, sizeof(text)))
            continue;
        log_alarm(2, "Modem handler %i (%s) terminated while mainprocess is still running.%s", slot,
                  device_settings[slot].name, text);
        // Its locks hold nothing now: another handler of the same queue may send the file.
        remove_locks_of_process(modem_handler_pid[slot]);
        modem_handler_pid[slot] = 0;
    }
    if (child_pid > 0 && child_ended(child_pid, text, sizeof(text))) {
        log_alarm(2, "Child (%s) terminated while mainprocess is still running.%s", global_settings.child,
                  text);
        child_pid = 0;
    }
    if (notifier_pid > 0 && child_ended(notifier_pid, text, sizeof(text))) {
        log_alarm(2, "Notifier terminated while mainprocess is still running.%s", text);
        notifier_pid = 0;
    }
}

void check_pid_file()
{
    pid_t other = read_pid_file(global_settings.pidfile);
    if (other <= 0)
        return;
    log_alarm(3, "FATAL ERROR: Looks like another quorad (%i) is running. I (%i) quit now.", (int)other,
              (int)getpid());
    // The file names the other engine: the exit's remove_own_pid_file leaves it alone.
    abnormal_termination(1);
}

int main_regular_run(time_t *last_run)
{
    if (!global_settings.regular_run[0] || global_settings.regular_run_interval <= 0)
        return 1;
    time_t now = mono_seconds();
    if (now < *last_run + global_settings.regular_run_interval)
        return 1;
    *last_run = now;
    write_log(6, 0, "Running a regular_run.");
    int result = run_hook_with_alert(global_settings.regular_run, "regular_run (mainprocess)");
    if (result != 0)
        write_log(3, 1, "Regular_run returned %i.", result);
    return 1;
}

void mainspooler()
{
    time_t last_check = 0;
    time_t last_pid_check = 0;
    time_t last_main_regular_run = 0;

    flush_trouble_log();
    write_log(5, 1, "Outgoing file checker has started. PID: %i.", (int)getpid());
    flush_trouble_log();

    std::string pids = "All PID's: " + std::to_string((int)getpid());
    auto append_pid = [&pids](pid_t pid) {
        std::string item = "," + std::to_string((int)pid);
        if (pids.size() + item.size() < 8224)
            pids += item;
    };
    for (pid_t pid : modem_handler_pid)
        if (pid > 0)
            append_pid(pid);
    if (child_pid > 0)
        append_pid(child_pid);
    if (notifier_pid > 0)
        append_pid(notifier_pid);
    write_log(7, 0, "%s", pids.c_str());

    const int delaytime = global_settings.delaytime_mainprocess < 0 ? global_settings.delaytime
                                                                    : global_settings.delaytime_mainprocess;
    flush_trouble_log();

    while (!terminate) {
        time_t now = mono_seconds();
        if (global_settings.check_pid_interval > 0 &&
            now >= last_pid_check + global_settings.check_pid_interval) {
            last_pid_check = now;
            check_pid_file();
        }
        reap_children();
        if (terminate)
            return;
        main_regular_run(&last_main_regular_run);
        if (terminate)
            return;
        now = mono_seconds();
        if (now >= last_check + delaytime || sigcont_received) {
            last_check = now;
            sigcont_received = 0;
            if (check_outgoing_file()) {
                flush_trouble_log();
                last_check = 0;
                continue;
            }
        }
        if (terminate)
            return;
        flush_trouble_log();
        if (global_settings.sleeptime_mainprocess > 0)
            sleep_with_regular_run(global_settings.sleeptime_mainprocess, main_regular_run,
                                   &last_main_regular_run, global_settings.regular_run_interval);
    }
}
