#include "foundation/process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/settings.h"
#include "foundation/text.h"

#include <pthread.h>
#include <unistd.h>

int process_id = PROCESS_MAIN;

int in_modem_handler()
{
    return process_id >= 0 && process_id < MAX_DEVICES;
}

char process_title[32] = "quorad";

volatile sig_atomic_t terminate = 0;
volatile sig_atomic_t sigcont_received = 0;
volatile sig_atomic_t sigusr2_received = 0;
volatile sig_atomic_t sigchld_received = 0;

pid_t main_process_pid = 0;
pid_t modem_handler_pid[4] = {0, 0, 0, 0};
pid_t child_pid = 0;
pid_t notifier_pid = 0;
time_t process_start_time = 0;

static pid_t cached_pid = 0;

static void forget_pid_after_fork()
{
    cached_pid = 0;
}

pid_t own_pid()
{
    // Without the fork handler a child would write its parent's id into its locks.
    static const int forgets_after_fork = pthread_atfork(nullptr, nullptr, forget_pid_after_fork) == 0;
    if (!forgets_after_fork)
        return getpid();
    if (!cached_pid)
        cached_pid = getpid();
    return cached_pid;
}

// Set when the program starts, not initialised: see config_file.
char temp_dir[4096];
namespace {
struct temp_dir_default {
    temp_dir_default() { copy_text(temp_dir, sizeof temp_dir, "/tmp"); }
} set_temp_dir_default;
}   // namespace

static void (*abnormal_stop)(int all) = nullptr;

void set_abnormal_termination(void (*stop)(int all))
{
    abnormal_stop = stop;
}

void abnormal_termination(int all)
{
    if (abnormal_stop)
        abnormal_stop(all);
    engine_exit(1);
}

void engine_exit(int status)
{
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

static int usable_dir_value(const char *value)
{
    return value && value[0] && strlen(value) < sizeof temp_dir;
}

void init_temp_dir()
{
    const char *value = getenv("TMPDIR");
    if (!usable_dir_value(value))
        value = getenv("TEMPDIR");
    if (!usable_dir_value(value))
        value = "/tmp";
    copy_text(temp_dir, sizeof temp_dir, value);
}
