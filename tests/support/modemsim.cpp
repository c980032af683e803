/*
 * Runs the simulator script as a child process and talks to it through files and a Unix socket in
 * one work directory. start() forks, then polls the ready file for the endpoint that device()
 * reports. control() opens a new connection for each command, and the store helpers parse its
 * replies. The command and PDU logs are read afresh from disk on each call. pid_ tells whether
 * there is a child to signal and reap, so it goes back to -1 once the child has been waited for.
 */
#include "support/modemsim.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <poll.h>
#include <regex.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef CD2_SOURCE_DIR
// Fallback when the build does not define it: the script is then looked up relative to the current
// directory.
#define CD2_SOURCE_DIR "."
#endif

namespace {

// Monotonic, so a change of the wall clock does not move the deadlines built on it.
long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// A file that does not exist yet gives an empty list, which the polling loops take as "nothing so
// far".
std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    // The result is ignored and 0 returned, so nftw goes on and deletes what it can after a
    // failure.
    remove(path);
    return 0;
}

void pause_ms(int ms)
{
    poll(nullptr, 0, ms);
}

}   // namespace

std::string modemsim_script()
{
    // The environment wins over the compiled-in directory; an empty variable counts as unset.
    const char *env = getenv("CD2_SOURCE_DIR");
    std::string top = env && env[0] ? env : CD2_SOURCE_DIR;
    return top + "/tools/modemsim/modemsim.py";
}

modem_simulator::~modem_simulator()
{
    // Stop first, so the child no longer writes into the directory while it is deleted. FTW_DEPTH
    // visits the contents before their directory, which must be empty for remove(); FTW_PHYS
    // deletes links instead of following them.
    stop();
    if (own_dir_ && !keep_ && !dir_.empty())
        nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

bool modem_simulator::start(const modemsim_options &options)
{
    if (running()) {
        error_ = "already running";
        return false;
    }
    // A directory in the options wins, then the one from an earlier start; a new one is made only
    // without either.
    if (!options.dir.empty()) {
        dir_ = options.dir;
    } else if (dir_.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string templ = std::string(tmp && tmp[0] ? tmp : "/tmp") + "/modemsim.XXXXXX";
        // mkdtemp replaces the X's in place, so it needs a writable, terminated copy.
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            error_ = std::string("mkdtemp: ") + strerror(errno);
            return false;
        }
        dir_ = buf.data();
        own_dir_ = true;
    }
    std::string ready = dir_ + "/ready";
    // A ready file left by an earlier run would be taken for this child's and give a stale
    // endpoint.
    unlink(ready.c_str());

    std::string state_file;
    if (!options.initial_state.empty()) {
        state_file = dir_ + "/initial-state.json";
        std::ofstream out(state_file);
        out << options.initial_state;
    }
    std::string script = modemsim_script();
    std::string log = dir_ + "/modemsim.out";
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        error_ = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid == 0) {
        // The simulator must not outlive a crashed test.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal will come; the changed
        // parent pid reveals that case.
        if (getppid() != parent)
            _exit(1);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            close(null_fd);
        }
        std::vector<std::string> args = {"python3", script, "--dir", dir_};
        if (options.tcp) {
            args.push_back("--tcp");
            args.push_back(std::to_string(options.port));
        }
        if (!state_file.empty()) {
            args.push_back("--state");
            args.push_back(state_file);
        }
        // argv only points into args, so args must stay unchanged from here until execvp.
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp("python3", argv.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied
        // from the test process; the parent's waitpid below then reports the failed start.
        _exit(127);
    }
    pid_ = pid;

    long long deadline = now_ms() + 15000;
    while (now_ms() < deadline) {
        int status;
        // This also reaps a child that died early; clearing pid_ keeps stop() from signalling a
        // pid that may be reused.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "simulator exited at start; see " + log;
            return false;
        }
        std::vector<std::string> lines = read_lines(ready);
        if (!lines.empty()) {
            std::istringstream in(lines[0]);
            std::string kind;
            in >> kind;
            if (kind == "tcp") {
                in >> port_;
                link_.clear();
            } else {
                in >> link_;
                port_ = -1;
            }
            return true;
        }
        pause_ms(10);
    }
    error_ = "simulator did not become ready; see " + log;
    stop();
    return false;
}

// Does nothing without a child, so the destructor may follow an explicit call. A child still
// running 5 seconds after SIGTERM is killed, and the blocking waitpid then reaps it.
void modem_simulator::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    long long deadline = now_ms() + 5000;
    int status;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (now_ms() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        pause_ms(5);
    }
    pid_ = -1;
}

std::string modem_simulator::device() const
{
    if (port_ > 0)
        return "@127.0.0.1:" + std::to_string(port_);
    return link_;
}

// Failures on this side also come back as "ERR ..." text, so ok() treats them like a refusal by
// the simulator.
std::string modem_simulator::control(const std::string &line)
{
    if (!running())
        return "ERR simulator not running";
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::string("ERR socket: ") + strerror(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir_ + "/control.sock";
    // The terminating NUL must fit too: with the 108 bytes of Linux, the longest path is 107.
    if (path.size() >= sizeof addr.sun_path) {
        close(fd);
        return "ERR control socket path too long";
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        std::string err = std::string("ERR connect: ") + strerror(errno);
        close(fd);
        return err;
    }
    std::string out = line + "\n";
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            return "ERR write to control socket failed";
        }
        done += n;
    }
    std::string reply;
    long long deadline = now_ms() + 10000;
    while (reply.find('\n') == std::string::npos) {
        // The 10 seconds cover the whole reply, not each read; a poll that times out or is
        // interrupted comes back to this check.
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0) {
            close(fd);
            return "ERR no reply from simulator";
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // On end of stream or a read error, what has arrived so far is returned, perhaps an empty
        // string.
        if (n <= 0)
            break;
        reply.append(buf, n);
    }
    close(fd);
    size_t nl = reply.find('\n');
    if (nl != std::string::npos)
        reply.resize(nl);
    return reply;
}

int modem_simulator::store(const std::string &memory, int stat, const std::string &pdu)
{
    std::string reply = control("store " + memory + " " + std::to_string(stat) + " " + pdu);
    // "OK 3" gives slot 3; a reply without "OK " and a value gives -1.
    if (reply.compare(0, 3, "OK ") != 0)
        return -1;
    return atoi(reply.c_str() + 3);
}

std::string modem_simulator::store_json()
{
    std::string reply = control("store_list");
    return reply.compare(0, 3, "OK ") == 0 ? reply.substr(3) : std::string();
}

int modem_simulator::stored_count(const char *memory)
{
    std::string json = store_json();
    size_t at = json.find(std::string("\"") + memory + "\"");
    if (at == std::string::npos || (at = json.find('{', at)) == std::string::npos)
        return -1;
    // Counts objects directly inside the memory's own object: its brace makes depth 1, and each
    // message's brace makes depth 2. {"1": {...}, "2": {...}} gives 2, and the brace that returns
    // to depth 0 ends the scan before the next memory.
    int depth = 0, count = 0;
    for (size_t i = at; i < json.size(); i++) {
        if (json[i] == '{' && ++depth == 2)
            count++;
        if (json[i] == '}' && --depth == 0)
            break;
    }
    return count;
}

std::vector<std::string> modem_simulator::commands() const
{
    return read_lines(dir_ + "/commands.log");
}

int modem_simulator::count_command(const std::string &line) const
{
    int n = 0;
    for (const std::string &c : commands())
        n += c == line;
    return n;
}

int modem_simulator::count_prefix(const std::string &prefix) const
{
    int n = 0;
    for (const std::string &c : commands())
        n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
}

std::vector<std::string> modem_simulator::sent_pdus() const
{
    return read_lines(dir_ + "/sent.log");
}

// The index counts from the start of the log, so passing the result plus one as from looks for the
// next match. The log is read before the deadline is checked, so a timeout of 0 still looks once.
// A pattern that does not compile gives -1, as a timeout does.
int modem_simulator::wait_for_command(const std::string &pattern, int timeout_ms, size_t from) const
{
    regex_t re;
    if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        return -1;
    long long deadline = now_ms() + timeout_ms;
    int found = -1;
    for (;;) {
        std::vector<std::string> lines = commands();
        for (size_t i = from; i < lines.size(); i++) {
            if (regexec(&re, lines[i].c_str(), 0, nullptr, 0) == 0) {
                found = static_cast<int>(i);
                break;
            }
        }
        if (found >= 0 || now_ms() >= deadline)
            break;
        pause_ms(10);
    }
    regfree(&re);
    return found;
}
