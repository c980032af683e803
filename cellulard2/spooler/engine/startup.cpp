// Start-up and shutdown of the main process.
#include "spooler/engine/startup.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "coding/pdu.h"
#include "foundation/args.h"
#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/run.h"
#include "foundation/settings.h"
#include "foundation/stats.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "foundation/timing.h"
#include "spooler/engine/child.h"
#include "spooler/handler/handler_frame.h"
#include "spooler/state/handler_state.h"
#include "spooler/hooks/hooks.h"
#include "spooler/msgfiles/language.h"
#include "spooler/engine/mainloop.h"
#include "spooler/engine/notifier.h"
#include "spooler/msgfiles/pickup.h"
#include "spooler/engine/pidfile.h"
#include "spooler/engine/proctitle.h"
#include "spooler/engine/startup_check.h"
#include "spooler/engine/signals.h"
#include "spooler/engine/termination.h"
#include "status/status.h"

namespace {

int saved_argc = 0;
char **saved_argv = nullptr;

bool communicate_requested()
{
    return command_line.communicate[0] != 0;
}

void format_start_time(char *out, size_t size)
{
    struct tm local;
    time_t start = process_start_time;
    localtime_r(&start, &local);
    if (strftime(out, size, global_settings.datetime, &local) == 0)
        out[0] = 0;
}

// The pid file goes with the main process on every exit path once written,
// also through an exit() deep inside a library routine.
void remove_pid_file_at_exit()
{
    if (getpid() == main_process_pid) {
        remove_own_pid_file(global_settings.pidfile);
    }
}

const int64_t CHILD_STOP_WAIT_USEC = 5 * 1000000;

// Programs the CHILD started may outlive it; once it has ended, what is left
// of the engine's group gets its SIGTERM too.
void stop_rest_of_group()
{
    if (!global_settings.child[0])
        return;
    signal(SIGTERM, SIG_IGN);
    killpg(getpid(), SIGTERM);
}

// A start that fails after the CHILD was forked must not leave it behind:
// the supervisor would add one more orphan at every restart.
[[noreturn]] void fail_start(const char *message)
{
    if (message)
        write_log(2, 0, "%s", message);
    if (child_pid > 0) {
        sys_kill_quietly(child_pid, SIGTERM);
        if (global_settings.child[0]) {
            signal(SIGTERM, SIG_IGN);
            killpg(getpid(), SIGTERM);
        }
    }
    if (notifier_pid > 0)
        sys_kill_quietly(notifier_pid, SIGKILL);
    stop_children_within(CHILD_STOP_WAIT_USEC);
    stop_rest_of_group();
    remove_own_pid_file(global_settings.pidfile);
    flush_trouble_log();
    close_log();
    engine_exit(1);
}

// Lines on standard error before the log is open; the start then fails.
[[noreturn]] void user_switch_failed()
{
    engine_exit(1);
}

void switch_user()
{
    if (getuid() != 0 || !global_settings.user[0] || strcmp(global_settings.user, "root") == 0)
        return;
    struct passwd *pw = getpwnam(global_settings.user);
    if (!pw) {
        fprintf(stderr, "User %s not found.\n", global_settings.user);
        user_switch_failed();
    }
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    if (global_settings.group[0]) {
        struct group *gr = getgrnam(global_settings.group);
        if (!gr) {
            fprintf(stderr, "Group %s not found.\n", global_settings.group);
            user_switch_failed();
        }
        gid = gr->gr_gid;
    }
    if (setgid(gid) != 0) {
        fprintf(stderr, "Unable to setgid to %i. errno %i\n", (int)gid, errno);
        user_switch_failed();
    }
    if (initgroups(global_settings.user, gid) != 0) {
        fprintf(stderr, "Unable to initgroups for user id %i (%s).\n", (int)uid, global_settings.user);
        user_switch_failed();
    }
    if (setuid(uid) != 0) {
        fprintf(stderr, "Error setting the user id %i (%s).\n", (int)uid, global_settings.user);
        user_switch_failed();
    }
}

void log_running_as()
{
    struct passwd *pw = getpwuid(getuid());
    struct group *gr = getgrgid(getgid());
    if (pw && gr)
        write_log(2, 0, "Running as %s:%s (%u:%u).", pw->pw_name, gr->gr_name, (unsigned)getuid(),
                  (unsigned)getgid());
    else
        write_log(2, 0, "Running as %u:%u.", (unsigned)getuid(), (unsigned)getgid());
}

void log_time_format(const char *name, const char *format, const char *builtin)
{
    if (strcmp(format, builtin) == 0)
        return;
    char sample[81];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    if (strftime(sample, sizeof(sample), format, &local) == 0)
        sample[0] = 0;
    write_log(6, 0, "Using %s format \"%s\". It produces \"%s\".", name, format, sample);
}

}   // namespace

pid_t start_engine_process(int id, const char *title, int death_signal, pid_t *pid_store)
{
    fflush(stdout);
    fflush(stderr);
    // Held back until the pid is stored: a SIGTERM in between would not be
    // forwarded to the new process, a SIGCHLD could not be matched to it.
    sigset_t held, previous;
    sigemptyset(&held);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD})
        sigaddset(&held, s);
    pthread_sigmask(SIG_BLOCK, &held, &previous);
    pid_t pid = sys_fork();
    if (pid != 0) {
        if (pid > 0)
            *pid_store = pid;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return pid;
    }
    process_id = id;
    copy_text(process_title, sizeof(process_title), title);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    set_process_title(saved_argc, saved_argv, process_title);
    // A main process killed outright must not leave its children behind
    // holding the modem ports and signalling a pid that may be reused.
    prctl(PR_SET_PDEATHSIG, death_signal);
    if (getppid() != main_process_pid)
        engine_exit(127);
    return 0;
}

namespace {

bool start_child_process()
{
    pid_t pid = start_engine_process(PROCESS_CHILD, "CHILD", SIGTERM, &child_pid);
    if (pid == 0)
        child_main();
    if (pid < 0) {
        write_log(2, 0, "Cannot start child %s", global_settings.child);
        return false;
    }
    write_log(5, 0, "Child %s has started. PID: %d", global_settings.child, (int)pid);
    return true;
}

void start_notifier_process()
{
    pid_t pid = start_engine_process(PROCESS_NOTIFIER, "NOTIFIER", SIGKILL, &notifier_pid);
    if (pid == 0)
        notifier_main();
    if (pid > 0)
        write_log(5, 1, "Notifier has started. PID: %i.", (int)pid);
}

void start_modem_handlers()
{
    for (int slot = 0; slot < MAX_DEVICES; slot++) {
        const char *name = device_settings[slot].name;
        if (!name[0])
            continue;
        if (communicate_requested() && strcmp(name, command_line.communicate) != 0)
            continue;
        pid_t pid = start_engine_process(slot, name, SIGTERM, &modem_handler_pid[slot]);
        if (pid == 0) {
            process_start_time = time(nullptr);
            modem_handler_frame();
        }
    }
}

// Status threads inherit a blocked mask, so every signal reaches the engine
// thread, whose sleeps and reads it must cut short.
void start_status_threads_masked()
{
    sigset_t handled, previous;
    handled_signal_set(&handled);
    pthread_sigmask(SIG_BLOCK, &handled, &previous);
    start_status_threads();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// -E / -D: the GSM 7-bit packing of the coding module.
void encode_or_decode_request(int request, const char *text, char *out, size_t size)
{
    out[0] = 0;
    if (request == REQUEST_ENCODE)
        encode_gsm7_hex(text, out, (int)size, global_settings.outgoing_utf8);
    else
        decode_gsm7_hex(text, out, (int)size, global_settings.incoming_utf8);
}

}   // namespace

void wait_for_modem_handlers()
{
    for (pid_t &pid : modem_handler_pid) {
        if (pid <= 0)
            continue;
        (void)sys_waitpid(pid, nullptr, 0);   // stopping: only its end matters
        pid = 0;
    }
}

void shutdown_engine()
{
    bool handlers = false;
    for (pid_t pid : modem_handler_pid)
        handlers = handlers || pid > 0;
    if (handlers)
        write_log(2, 0, "Quorad mainprocess is awaiting the termination of all modem handlers. PID: %i.",
                  (int)getpid());
    pid_t child = child_pid;
    if (child_pid > 0) {
        sys_kill_quietly(child_pid, SIGTERM);
        child_pid = 0;
        if (global_settings.child[0]) {
            signal(SIGTERM, SIG_IGN);
            killpg(getpid(), SIGTERM);
        }
    }
    if (notifier_pid > 0) {
        sys_kill_quietly(notifier_pid, SIGKILL);
        (void)sys_waitpid(notifier_pid, nullptr, 0);   // killed: it ends
        notifier_pid = 0;
    }
    wait_for_modem_handlers();
    // The CHILD is given a moment, so a restarted engine does not meet it.
    child_pid = child;
    stop_children_within(CHILD_STOP_WAIT_USEC);
    stop_rest_of_group();

    save_stats();
    remove_own_pid_file(global_settings.pidfile);
    if (global_settings.infofile[0])
        remove_file(global_settings.infofile);
    char started[81];
    format_start_time(started, sizeof(started));
    char uptime[81];
    format_duration(uptime, sizeof(uptime), (long)(time(nullptr) - process_start_time));
    write_log(2, 0, "Quorad mainprocess terminated. PID: %i, was started %s, up %s.", (int)getpid(), started,
              uptime);
    flush_trouble_log();
    close_log();
}

namespace {

// The main process's own state before anything runs; false when the signals cannot be caught.
bool start_main_process()
{
    start_status_threads_masked();

    process_id = PROCESS_MAIN;
    copy_text(process_title, sizeof(process_title), "quorad");
    main_process_pid = getpid();
    init_temp_dir();
    install_abnormal_termination();

    sigcont_received = 0;
    terminate = 0;

    if (!install_signal_handlers()) {
        fprintf(stderr, "Cannot install the signal handlers: %s\n", strerror(errno));
        return false;
    }

    for (pid_t &pid : modem_handler_pid)
        pid = 0;
    handler_state.check_memory_buffer = nullptr;
    pickup_forget_reported_files();
    return true;
}

// The configuration with the command line over it; false when it cannot be read.
// A conversion request is answered here and ends the process.
bool read_settings(int argc, char **argv)
{
    parse_arguments(argc, argv);
    if (command_line.config_file[0])
        copy_text(config_file, sizeof(config_file), command_line.config_file);

    set_defaults();
    if (!read_config())
        return false;

    if (command_line.request != REQUEST_NONE) {
        char converted[512];
        converted[0] = 0;
        encode_or_decode_request(command_line.request, command_line.text, converted, sizeof(converted));
        printf("%s\n", converted);
        fflush(stdout);
        engine_exit(0);
    }

    if (command_line.infofile[0])
        copy_text(global_settings.infofile, sizeof(global_settings.infofile), command_line.infofile);
    if (command_line.pidfile[0])
        copy_text(global_settings.pidfile, sizeof(global_settings.pidfile), command_line.pidfile);
    if (command_line.logfile[0])
        copy_text(global_settings.logfile, sizeof(global_settings.logfile), command_line.logfile);
    if (command_line.user[0])
        copy_text(global_settings.user, sizeof(global_settings.user), command_line.user);
    if (command_line.group[0])
        copy_text(global_settings.group, sizeof(global_settings.group), command_line.group);
    if (command_line.terminal)
        global_settings.terminal = 1;
    return true;
}

// A start that ends before any process was started.
[[noreturn]] void quit_start()
{
    flush_trouble_log();
    close_log();
    engine_exit(1);
}

// The log, the working directory, no second engine, the language file and the spool checks.
void check_before_start()
{
    configure_status_threads();
    switch_user();

    open_log(global_settings.logfile, LOG_DAEMON, global_settings.loglevel);
    write_log(2, 0, "Quorad v%s started.", engine_version);

    if (chdir("/") != 0) {
        fprintf(stderr, "Unable to change the current working directory to \"/\".\n");
        write_log(2, 0, "Unable to change the current working directory to \"/\".");
        engine_exit(1);
    }
    log_running_as();

    // Before the start-up checks, which clear lock files and test the info
    // file: a second engine must not disturb the one that owns the spool.
    if (pid_t other = running_engine_pid(global_settings.pidfile)) {
        log_alarm(3, "FATAL ERROR: Looks like another quorad (%i) is running. I (%i) quit now.", (int)other,
                  (int)getpid());
        quit_start();
    }

    int problems = load_language_file();
    problems = startup_check(problems);
    if (problems > 0) {
        write_log(2, 0, "Quorad mainprocess terminated.");
        quit_start();
    }

    log_time_format("datetime", global_settings.datetime, "%y-%m-%d %H:%M:%S");
    log_time_format("logtime", global_settings.logtime_format, "%Y-%m-%d %H:%M:%S");
    log_time_format("date_filename", global_settings.date_filename_format, "%Y-%m-%d");
}

// Into the background unless in terminal mode; then the pid file and the standard descriptors.
void detach_and_record_pid()
{
    bool terminal_mode = global_settings.terminal || strcmp(global_settings.logfile, "1") == 0 ||
                         strcmp(global_settings.logfile, "2") == 0 || communicate_requested();
    if (terminal_mode) {
        write_log(2, 0, "Running in terminal mode.");
    } else {
        fflush(stdout);
        fflush(stderr);
        pid_t pid = sys_fork();
        if (pid < 0) {
            write_log(2, 0, "Quorad mainprocess terminated because of the fork() failure.");
            engine_exit(1);
        }
        if (pid > 0)
            engine_exit(0);
        if (setsid() < 0) {
            write_log(2, 0, "Quorad mainprocess terminated because of the setsid() failure.");
            engine_exit(1);
        }
        main_process_pid = getpid();
    }

    process_start_time = time(nullptr);

    if (!write_pid_file(global_settings.pidfile)) {
        fprintf(stderr, "Quorad mainprocess terminated because the pid file %s cannot be written.\n",
                global_settings.pidfile);
        write_log(2, 0, "Quorad mainprocess terminated because the pid file %s cannot be written.",
                  global_settings.pidfile);
        engine_exit(1);
    }
    atexit(remove_pid_file_at_exit);

    if (!terminal_mode) {
        // Not close-on-exec: it becomes the standard descriptors that hooks inherit.
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
            if (null_fd > 2)
                (void)sys_close(null_fd);
        }
    }
}

// The modem that the communicate option names must be configured.
void check_communicate_target()
{
    bool found = false;
    for (int slot = 0; slot < MAX_DEVICES; slot++)
        found = found || (device_settings[slot].name[0] &&
                          strcmp(device_settings[slot].name, command_line.communicate) == 0);
    if (!found) {
        fprintf(stderr, "Unable to talk with %s, device not found.\n", command_line.communicate);
        format_shared_text("Unable to talk with %s, device not found.", command_line.communicate);
        fail_start(shared_text);
    }
}

// The start script, CHILD and NOTIFIER; a failure ends the start.
void run_start_hooks()
{
    bool start_failed = false;
    if (global_settings.start[0]) {
        std::string command = start_script_command(global_settings.start, global_settings.start_args);
        int result = command.empty() ? -1 : run_external(command.c_str(), "start");
        if (result != 0) {
            write_log(2, 0, "Start script %s returned %i.", global_settings.start, result);
            start_failed = true;
        }
    }
    if (global_settings.child[0] && !start_child_process())
        start_failed = true;
    if (!start_failed && global_settings.notifier == 1 && !communicate_requested())
        start_notifier_process();
    if (start_failed)
        fail_start("Quorad mainprocess terminated.");
}

}   // namespace

int engine_main(int argc, char **argv)
{
    saved_argc = argc;
    saved_argv = argv;
    if (!start_main_process() || !read_settings(argc, argv))
        return 1;
    check_before_start();
    detach_and_record_pid();
    if (communicate_requested())
        check_communicate_target();

    init_stats();
    load_stats();

    if (!communicate_requested() && global_settings.keep_messages)
        write_log(2, 0, "This is a test run: messages are kept and quorad will stop after reading.");

    if (global_settings.use_linux_ps_trick)
        rewrite_argument_list(argc, argv);

    run_start_hooks();
    start_modem_handlers();
    mainspooler();
    shutdown_engine();
    return 0;
}
