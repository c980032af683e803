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

static int make_capture_file(const std::string &kind, int which, std::string &path)
{
    std::string pattern = std::string(temp_dir) + "/quorad_" + kind + "_" +
                          std::to_string(which) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back(0);
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        write_log(3, 1, "Cannot create %s: %s", pattern.c_str(), strerror(errno));
        return -1;
    }
    path = name.data();
    return fd;
}

static void copy_capture_to_log(const char *label, const std::string &path, const char *what)
{
    FILE *file = fopen(path.c_str(), "r");
    if (!file)
        return;
    char piece[2048];
    int first = 1;
    while (fgets(piece, sizeof piece, file)) {
        size_t n = strlen(piece);
        while (n > 0 && (piece[n - 1] == '\n' || piece[n - 1] == '\r'))
            piece[--n] = 0;
        if (first) {
            write_log(3, 1, "Exec: %s %s:", label, what);
            first = 0;
        }
        write_log(3, 1, "! %s", piece);
    }
    fclose(file);
}

int run_external(const char *command, const char *label)
{
    const char *shell = global_settings.shell[0] ? global_settings.shell : "/bin/sh";
    const char *slash = strrchr(shell, '/');
    std::string arg0 = slash ? slash + 1 : "sh";
    if (arg0.empty())
        arg0 = "sh";

    int capture = !global_settings.ignore_exec_output;
    std::string out_path, err_path;
    unique_fd out_fd, err_fd;
    if (capture) {
        std::string kind = file_kind(label);
        out_fd.reset(make_capture_file(kind, 1, out_path));
        err_fd.reset(make_capture_file(kind, 2, err_path));
        if (!out_fd || !err_fd) {
            // The hook still runs (an event must not be lost); its output is not captured.
            if (out_fd)
                unlink(out_path.c_str());
            if (err_fd)
                unlink(err_path.c_str());
            out_fd.reset();
            err_fd.reset();
            capture = 0;
            write_log(3, 1, "Running %s without capturing its output", label);
        }
    }

    write_log(7, 0, "Running %s: %s", label, command);

    // An exec failure comes back as the errno through a close-on-exec pipe: the
    // exit status alone cannot tell it from the command's own (ENOENT is 2, which
    // the check handler's contract reads as "spooled").
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        write_log(2, 1, "Fatal error: cannot create a pipe for %s: %s", label, strerror(errno));
        if (capture) {
            unlink(out_path.c_str());
            unlink(err_path.c_str());
        }
        return -1;
    }
    unique_fd report_read(report[0]);
    fcntl(report[0], F_SETFL, O_NONBLOCK);

    // Everything the child needs is prepared before the fork: the main process has
    // threads, so the child may only make async-signal-safe calls until exec.
    const char *argv[] = {arg0.c_str(), "-c", command, nullptr};
    time_t started = time(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        write_log(2, 1, "Fatal error: fork failed. %i, %s", errno, strerror(errno));
        close(report[1]);
        if (capture) {
            unlink(out_path.c_str());
            unlink(err_path.c_str());
        }
        return -1;
    }
    if (pid == 0) {
        // A stopping engine ignores stop signals; its hooks start as any program does.
        for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGUSR1})
            signal(s, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int report_fd = report[1];
        if (report_fd < 3)   // keep it clear of the standard descriptors set below
            report_fd = fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            if (null_fd > 2)
                close(null_fd);
        }
        if (capture) {
            dup2(out_fd.get(), 1);
            dup2(err_fd.get(), 2);
        }
        execv(shell, (char *const *)argv);
        int e = errno ? errno : 1;
        ssize_t ignored = write(report_fd, &e, sizeof e);
        (void)ignored;
        _exit(e);
    }
    close(report[1]);

    int status = 0;
    pid_t r;
    do
        r = waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    int seconds = (int)(time(nullptr) - started);
    if (r < 0) {
        write_log(3, 1, "Done: %s, execution time %i sec., errno: %i, %s", label, seconds, errno,
                  strerror(errno));
        if (capture) {
            unlink(out_path.c_str());
            unlink(err_path.c_str());
        }
        return -1;
    }
    // Read only after the child is gone: a copy of the write end inherited by a
    // child of another thread must not make this wait.
    int exec_errno = 0;
    ssize_t got;
    do
        got = read(report_read.get(), &exec_errno, sizeof exec_errno);
    while (got < 0 && errno == EINTR);
    if (got == (ssize_t)sizeof exec_errno) {
        write_log(2, 1, "Fatal error: execv( %s ) returned: %i, %s", shell, exec_errno,
                  strerror(exec_errno));
        write_log(3, 1, "Done: %s, execution time %i sec., status: %i (not run)", label, seconds,
                  status);
        if (capture) {
            unlink(out_path.c_str());
            unlink(err_path.c_str());
        }
        return -1;
    }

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
    write_log(quiet ? 7 : 3, quiet ? 0 : 1, "Done: %s, execution time %i sec., status: %i (%i)",
              label, seconds, status, result);

    if (capture) {
        copy_capture_to_log(label, out_path, "said something");
        copy_capture_to_log(label, err_path, "encountered errors");
        unlink(out_path.c_str());
        unlink(err_path.c_str());
    }
    return result;
}
