#include "foundation/run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/sys.h"

// The kind as it may stand in a file name: "regular_run (modem)" -> "regular_run-.modem.".
static std::string file_kind(const char *label)
{
    std::string kind = label ? label : "";
    for (char &c : kind) {
        if (c == '(' || c == ')')
            c = '.';
        else if (c == ' ')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return kind;
}

// The two files a hook's output goes to; removed however the run ends.
struct capture_files {
    std::string out_path, err_path;
    unique_fd out_fd, err_fd;

    capture_files() = default;
    capture_files(const capture_files &) = delete;
    capture_files &operator=(const capture_files &) = delete;
    ~capture_files() { discard(); }
    explicit operator bool() const { return out_fd && err_fd; }
    void discard()
    {
        out_fd.reset();
        err_fd.reset();
        if (!out_path.empty())
            sys_unlink_quietly(out_path.c_str());
        if (!err_path.empty())
            sys_unlink_quietly(err_path.c_str());
        out_path.clear();
        err_path.clear();
    }
};

static int make_capture_file(const std::string &kind, int which, std::string &path)
{
    std::string pattern = std::string(temp_dir) + "/quorad_" + kind + "_" + std::to_string(which) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    int fd = sys_mkstemp(name.data());
    if (fd < 0) {
        write_log(3, 1, "Cannot create %s: %s", pattern.c_str(), strerror(errno));
        return -1;
    }
    path = name.data();
    return fd;
}

// Both capture files, or none with the hook's output left uncaptured.
static void open_capture(const char *label, capture_files &capture)
{
    std::string kind = file_kind(label);
    capture.out_fd.reset(make_capture_file(kind, 1, capture.out_path));
    capture.err_fd.reset(make_capture_file(kind, 2, capture.err_path));
    if (!capture) {
        // The hook still runs (an event must not be lost); its output is not captured.
        capture.discard();
        write_log(3, 1, "Running %s without capturing its output", label);
    }
}

static void copy_capture_to_log(const char *label, const std::string &path, const char *what)
{
    unique_file file(sys_open_stream(path.c_str(), "r"));
    if (!file)
        return;
    char piece[2048];
    int first = 1;
    while (fgets(piece, sizeof piece, file.get())) {
        size_t n = strlen(piece);
        while (n > 0 && (piece[n - 1] == '\n' || piece[n - 1] == '\r'))
            piece[--n] = 0;
        if (first) {
            write_log(3, 1, "Exec: %s %s:", label, what);
            first = 0;
        }
        write_log(3, 1, "! %s", piece);
    }
}

// Runs command through shell and waits for it: its wait status in *status, or
// RUN_NOT_RUN when it could not be started or waited for (logged).
static int run_and_wait(const char *shell, const char *command, const char *label,
                        const capture_files &capture, int *status)
{
    const char *slash = strrchr(shell, '/');
    std::string arg0 = slash ? slash + 1 : "sh";
    if (arg0.empty())
        arg0 = "sh";

    // An exec failure comes back as the errno through a close-on-exec pipe: the
    // exit status alone cannot tell it from the command's own (ENOENT is 2, which
    // the check handler's contract reads as "spooled").
    int report[2];
    if (sys_pipe(report) != 0) {
        write_log(2, 1, "Fatal error: cannot create a pipe for %s: %s", label, strerror(errno));
        return RUN_NOT_RUN;
    }
    unique_fd report_read(report[0]);
    unique_fd report_write(report[1]);
    fcntl(report[0], F_SETFL, O_NONBLOCK);

    // Everything the child needs is prepared before the fork: the main process has
    // threads, so the child may only make async-signal-safe calls until exec.
    const char *argv[] = {arg0.c_str(), "-c", command, nullptr};
    time_t started = time(nullptr);
    int have_capture = (bool)capture;

    pid_t pid = sys_fork();
    if (pid < 0) {
        write_log(2, 1, "Fatal error: fork failed. %i, %s", errno, strerror(errno));
        return RUN_NOT_RUN;
    }
    if (pid == 0) {
        // Raw calls only here: between fork and exec nothing may format or allocate.
        // A stopping engine ignores stop signals; its hooks start as any program does.
        for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGUSR1})
            signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int report_fd = report[1];
        if (report_fd < 3)   // keep it clear of the standard descriptors set below
            report_fd = fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
        int null_fd = ::open("/dev/null", O_RDONLY);   // async-signal-safe; the layer formats errors
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            if (null_fd > 2)
                ::close(null_fd);
        }
        if (have_capture) {
            dup2(capture.out_fd.get(), 1);
            dup2(capture.err_fd.get(), 2);
        }
        execv(shell, (char *const *)argv);
        int e = errno ? errno : 1;
        ssize_t ignored = write(report_fd, &e, sizeof e);
        (void)ignored;
        _exit(e);
    }
    report_write.reset();

    pid_t r = sys_waitpid(pid, status, 0);
    int seconds = (int)(time(nullptr) - started);
    if (r < 0) {
        write_log(3, 1, "Done: %s, execution time %i sec., errno: %i, %s", label, seconds, errno,
                  strerror(errno));
        return RUN_NOT_RUN;
    }
    // Read only after the child is gone: a copy of the write end inherited by a
    // child of another thread must not make this wait.
    int exec_errno = 0;
    ssize_t got;
    do
        got = read(report_read.get(), &exec_errno, sizeof exec_errno);
    while (got < 0 && errno == EINTR);
    if (got == (ssize_t)sizeof exec_errno) {
        write_log(2, 1, "Fatal error: execv( %s ) returned: %i, %s", shell, exec_errno, strerror(exec_errno));
        write_log(3, 1, "Done: %s, execution time %i sec., status: %i (not run)", label, seconds, *status);
        return RUN_NOT_RUN;
    }
    return seconds;
}

int run_external(const char *command, const char *label)
{
    const char *shell = global_settings.shell[0] ? global_settings.shell : "/bin/sh";
    capture_files capture;
    if (!global_settings.ignore_exec_output)
        open_capture(label, capture);

    write_log(7, 0, "Running %s: %s", label, command);

    int status = 0;
    int seconds = run_and_wait(shell, command, label, capture, &status);
    if (seconds == RUN_NOT_RUN)
        return RUN_NOT_RUN;

    int result;
    if (WIFEXITED(status)) {
        result = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        // A hook killed by a signal did not succeed.
        result = 128 + WTERMSIG(status);
        write_log(3, 1, "%s was ended by signal %i (%s)", label, WTERMSIG(status),
                  strsignal(WTERMSIG(status)));
    } else {
        result = 255;
    }
    int quiet = status == 0 || (strcmp(label, "checkhandler") == 0 && result == 2);
    write_log(quiet ? 7 : 3, quiet ? 0 : 1, "Done: %s, execution time %i sec., status: %i (%i)", label,
              seconds, status, result);

    if (capture) {
        copy_capture_to_log(label, capture.out_path, "said something");
        copy_capture_to_log(label, capture.err_path, "encountered errors");
    }
    return result;
}
