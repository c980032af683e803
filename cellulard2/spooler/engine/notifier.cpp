// The NOTIFIER.
#include "spooler/engine/notifier.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "spooler/msgfiles/pickup.h"

int notifier_event_qualifies(unsigned int mask, const char *name, unsigned int name_length)
{
    if (mask & IN_ISDIR)
        return 0;
    if (name_length == 0 || name[0] == 0)
        return 0;
    return !spool_name_is_hidden(name);
}

int notifier_watch(const char *directory, void (*wake)(void *context, const char *name), void *context)
{
    int watcher = inotify_init1(IN_CLOEXEC);
    if (watcher < 0) {
        int error = errno;
        write_log(2, 0, "Unable to initialize notifier: %i %s", error, strerror(error));
        return 0;
    }
    int watch = inotify_add_watch(watcher, directory, IN_CLOSE_WRITE | IN_MOVED_TO);
    if (watch < 0) {
        int error = errno;
        write_log(2, 0, "Unable to add watch to notifier: %i %s", error, strerror(error));
        (void)sys_close(watcher);
        return 0;
    }

    alignas(struct inotify_event) char buffer[4096];
    while (!terminate) {
        // Direct: a signal's EINTR must end the read, so terminate is seen.
        ssize_t got = read(watcher, buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            int error = errno;
            write_log(2, 0, "Notifier cannot read its events: %i %s", error, strerror(error));
            break;
        }
        ssize_t at = 0;
        while (at + (ssize_t)sizeof(struct inotify_event) <= got) {
            const struct inotify_event *event = (const struct inotify_event *)(buffer + at);
            // Lost events may have been new files: one wake-up lets the main process look.
            if (event->mask & IN_Q_OVERFLOW)
                wake(context, "");
            else if (notifier_event_qualifies(event->mask, event->name, event->len))
                wake(context, event->name);
            at += (ssize_t)sizeof(struct inotify_event) + event->len;
        }
    }
    inotify_rm_watch(watcher, watch);
    (void)sys_close(watcher);   // the watch is over either way
    return 1;
}

namespace {

void wake_main_process(void *context, const char *)
{
    sys_kill_quietly(*(pid_t *)context, SIGCONT);
}

}   // namespace

void notifier_main()
{
    pid_t target = main_process_pid > 0 ? main_process_pid : getppid();
    notifier_watch(global_settings.outgoing, wake_main_process, &target);
    flush_trouble_log();
    engine_exit(127);
}
