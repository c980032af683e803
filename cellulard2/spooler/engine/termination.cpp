// Abnormal termination and the stopping of children.
#include "spooler/engine/termination.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/timing.h"
#include "spooler/engine/pidfile.h"
#include "spooler/engine/signals.h"

namespace {

// True once the process is gone (reaped here, or not our child any more).
bool reap_if_ended(pid_t pid)
{
    int status = 0;
    // WNOHANG turns this into a poll. A result of 0 means the child still runs and must keep its
    // slot; ECHILD means there is no such child left to wait for.
    pid_t got = sys_waitpid(pid, &status, WNOHANG);
    return got == pid || (got < 0 && errno == ECHILD);
}

void format_start_and_uptime(char *started, size_t started_size, char *uptime, size_t uptime_size)
{
    struct tm local;
    time_t start = process_start_time;
    localtime_r(&start, &local);
    // strftime returns 0 when the text does not fit and then leaves the buffer undefined, so it is
    // emptied before it reaches a %s.
    if (strftime(started, started_size, global_settings.datetime, &local) == 0)
        started[0] = 0;
    format_duration(uptime, uptime_size, (long)(time(nullptr) - process_start_time));
}

}   // namespace

// Sends nothing before the deadline: a caller that wants an orderly end signals the children
// first. Even with a bound of 0, each slot is polled once before anything is killed.
int stop_children_within(int64_t bound_usec)
{
    // Addresses, not copies: writing 0 through a slot clears the global entry, so a reaped pid is
    // not signalled later.
    pid_t *slots[6] = {&modem_handler_pid[0],
                       &modem_handler_pid[1],
                       &modem_handler_pid[2],
                       &modem_handler_pid[3],
                       &child_pid,
                       &notifier_pid};
    int64_t deadline = time_usec() + bound_usec;
    for (;;) {
        int running = 0;
        for (pid_t *slot : slots) {
            if (*slot > 0 && reap_if_ended(*slot))
                *slot = 0;
            if (*slot > 0)
                running++;
        }
        if (running == 0)
            return 0;
        // Checked after the count, so children that ended during the last nap are still reaped
        // here. With 300000 usec and naps of 20000, that is about 15 rounds.
        if (time_usec() >= deadline)
            break;
        // A plain short pause: terminate is already set while stopping.
        sys_nap_usec(20000);
    }
    int killed = 0;
    for (pid_t *slot : slots) {
        if (*slot <= 0)
            continue;
        // SIGKILL cannot be caught or ignored, which is why the wait after it may block without a
        // limit.
        sys_kill_quietly(*slot, SIGKILL);
        (void)sys_waitpid(*slot, nullptr, 0);   // killed: it ends
        *slot = 0;
        killed++;
    }
    return killed;
}

void install_abnormal_termination()
{
    set_abnormal_termination(stop_engine_abnormally);
}

// Branches on the role of the calling process: the main process stops and reaps its children, a
// modem handler ends only itself and may ask the main process to stop. The trouble log is flushed
// before the log is closed in each branch.
void stop_engine_abnormally(int all)
{
    char started[81];
    char uptime[81];
    format_start_and_uptime(started, sizeof(started), uptime, sizeof(uptime));

    if (process_id == PROCESS_MAIN) {
        if (all)
            for (pid_t pid : modem_handler_pid)
                if (pid > 0)
                    sys_kill_quietly(pid, SIGTERM);
        if (child_pid > 0)
            sys_kill_quietly(child_pid, SIGTERM);
        if (notifier_pid > 0)
            sys_kill_quietly(notifier_pid, SIGKILL);
        if (global_settings.child[0]) {
            // The group signal also reaches this process, which still has to wait for its children
            // and clean up.
            signal(SIGTERM, SIG_IGN);
            killpg(getpid(), SIGTERM);
        }
        // Every handler must have let go of its modem port before the
        // supervisor starts the next engine; a hung one is killed.
        int killed = stop_children_within((int64_t)ABNORMAL_STOP_WAIT_SECONDS * 1000000);
        if (killed > 0)
            write_log(3, 0, "Killed %i engine process%s that did not stop within %i seconds.", killed,
                      killed == 1 ? "" : "es", (int)ABNORMAL_STOP_WAIT_SECONDS);
        // Removed only after the children are gone, so the pid file stays while a handler may
        // still hold a port.
        remove_own_pid_file(global_settings.pidfile);
        if (global_settings.infofile[0])
            remove_file(global_settings.infofile);
        write_log(2, 1, "Quorad mainprocess terminated abnormally. PID: %i, was started %s, up %s.",
                  (int)getpid(), started, uptime);
        flush_trouble_log();
        close_log();
        engine_exit(1);
    }

    if (in_modem_handler()) {
        // Signals the main process rather than the other handlers; getppid() serves when no main
        // pid is recorded.
        if (all)
            sys_kill_quietly(main_process_pid > 0 ? main_process_pid : getppid(), SIGTERM);
        write_log(2, 1, "Modem handler %i terminated abnormally. PID: %i, was started %s, up %s.", process_id,
                  (int)getpid(), started, uptime);
        flush_trouble_log();
        close_log();
        engine_exit(1);
    }

    // The NOTIFIER and the CHILD have no fatal paths of their own.
    flush_trouble_log();
    close_log();
    engine_exit(1);
}
