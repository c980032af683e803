/*
 * Prepares the engine's global state for the fuzz targets and plays the modem's side of a socket
 * pair. LLVMFuzzerInitialize runs once before the inputs and sets up settings, log and listing
 * buffer. A target can then call fuzz_modem_answers() to put its input behind modem_handle as the
 * modem's answer, and fuzz_modem_done() to close the pair. Temporary files share one directory,
 * made on first use and deleted at exit.
 */
#include "fuzz_harness.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "foundation/log.h"
#include "foundation/process.h"
#include "foundation/settings.h"
#include "foundation/text.h"
#include "modem/modem.h"
#include "spooler/state/handler_state.h"

namespace {

std::string fuzz_dir;
int modem_peer = -1;

}   // namespace

std::string fuzz_temp_path(const char *name)
{
    if (fuzz_dir.empty()) {
        char pattern[] = "/dev/shm/cd2-fuzz.XXXXXX";
        char pattern_tmp[] = "/tmp/cd2-fuzz.XXXXXX";
        const char *made = mkdtemp(pattern);
        // Falls back to /tmp when no directory can be made in /dev/shm.
        fuzz_dir = made ? made : mkdtemp(pattern_tmp);
        // Whatever the engine wrote there goes with it when the run ends.
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(fuzz_dir, ignored);
        });
    }
    return fuzz_dir + "/" + name;
}

bool fuzz_write_file(const std::string &path, const uint8_t *data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // An empty input skips write() and leaves an empty file; a short write counts as failure.
    bool ok = size == 0 || write(fd, data, size) == (ssize_t)size;
    close(fd);
    return ok;
}

void fuzz_reset_settings()
{
    set_defaults();
    process_id = 0;
    terminate = 0;
    device_settings_record &dev = current_device();
    copy_text(dev.name, sizeof dev.name, "LTE1");
    dev.device[0] = 0;
    dev.read_timeout = 1;
    dev.device_open_retries = 1;
    dev.device_open_errorsleeptime = 0;
    global_settings.errorsleeptime = 0;
    copy_text(global_settings.incoming, sizeof global_settings.incoming, fuzz_temp_path("").c_str());
    copy_text(temp_dir, sizeof temp_dir, fuzz_temp_path("").c_str());
}

void fuzz_modem_answers(const uint8_t *data, size_t size)
{
    // Drops a pair left from an earlier call, whose descriptors would otherwise be lost below.
    fuzz_modem_done();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        abort();
    // Larger than any input, so the answer is written whole before the call.
    int buffer = 1 << 20;
    setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    fcntl(pair[0], F_SETFL, O_NONBLOCK);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(pair[1], data + done, size - done);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    // The reader meets end of file after the answer, while the peer stays open to receive what the
    // engine writes.
    shutdown(pair[1], SHUT_WR);
    modem_peer = pair[1];
    modem_handle = pair[0];
}

void fuzz_modem_done()
{
    close_modem(1);
    if (modem_peer >= 0)
        close(modem_peer);
    modem_peer = -1;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_reset_settings();
    // Level 1: the log stays (nearly) empty however long the run.
    open_log(fuzz_temp_path("engine.log").c_str(), LOG_DAEMON, 1);
    // Takes the largest size over these methods, so one buffer serves whichever of them a target
    // selects.
    size_t size = 0;
    for (int method : {0, 1, 2, 3, 4, 31, 41, 5})
        if (check_memory_buffer_size_for(method) > size)
            size = check_memory_buffer_size_for(method);
    handler_state.check_memory_buffer_size = size;
    handler_state.check_memory_buffer = static_cast<char *>(calloc(1, size + 1));
    return 0;
}
