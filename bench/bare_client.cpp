// The yardstick of the send-path benchmark: a bare client that performs a given
// list of AT exchanges (as the simulator's commands.log records them) on a
// modem port as fast as the modem answers, and prints the wall time they took.
// Usage: bare_client DEVICE COMMANDS_FILE
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

static bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1000);
            continue;
        }
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// Reads until one of the endings arrives; false on a 10 s silence.
static bool read_until(int fd, std::string &buffer, const std::vector<std::string> &endings)
{
    for (;;) {
        for (const std::string &e : endings) {
            size_t at = buffer.find(e);
            if (at != std::string::npos) {
                buffer.erase(0, at + e.size());
                return true;
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0)
            return false;
        char chunk[4096];
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0)
            buffer.append(chunk, (size_t)n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
    }
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s DEVICE COMMANDS_FILE\n", argv[0]);
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(fd, TCSANOW, &tio);
    }
    std::vector<std::string> lines;
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    const std::vector<std::string> final_answers = {"\r\nOK\r\n", "ERROR"};
    auto start = std::chrono::steady_clock::now();
    int exchanges = 0;
    std::string buffer;
    for (size_t i = 0; i < lines.size(); i++) {
        const std::string &line = lines[i];
        if (line.rfind("> ", 0) == 0)
            continue;   // a PDU: sent after its AT+CMGS prompt below
        exchanges++;
        if (!write_all(fd, line + "\r"))
            return 1;
        bool submit = line.find("+CMGS=") != std::string::npos && i + 1 < lines.size() &&
                      lines[i + 1].rfind("> ", 0) == 0;
        if (submit) {
            if (!read_until(fd, buffer, {"> ", "ERROR"}) || !write_all(fd, lines[i + 1].substr(2) + "\x1a"))
                return 1;
        }
        if (!read_until(fd, buffer, final_answers)) {
            fprintf(stderr, "no answer to %s\n", line.c_str());
            return 1;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%d %.6f\n", exchanges, seconds);
    return 0;
}
