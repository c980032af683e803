// The yardstick below the send path's CPU figure: the spool's own file steps for
// one message done bare, with no parsing, no modem and no watchers. What the
// engine spends above it is its own work; this much any engine keeping the same
// protocol pays. Usage: spool_floor DIRECTORY MESSAGES
//   main process: read the file, lock its name in checked, move it there, sync
//                 both directories, unlock;
//   modem handler: lock, read, the progress journal (created, synced write,
//                 directory synced), the result block through a synced
//                 temporary and a rename, the lock in sent, the move, both
//                 directories synced, the locks and the journal removed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void must(bool ok, const std::string &what)
{
    if (!ok) {
        fprintf(stderr, "spool_floor: %s: %s\n", what.c_str(), strerror(errno));
        exit(1);
    }
}

void create_with(const std::string &path, const char *text, int flags)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | flags, 0644);
    must(fd >= 0, path);
    must(write(fd, text, strlen(text)) == (ssize_t)strlen(text), path);
    must(close(fd) == 0, path);
}

void sync_directory(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    must(fd >= 0 && fsync(fd) == 0 && close(fd) == 0, dir);
}

ssize_t read_file(const std::string &path, char *buffer, size_t size)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    must(fd >= 0, path);
    ssize_t got = read(fd, buffer, size);
    must(got > 0 && close(fd) == 0, path);
    return got;
}

double cpu_seconds()
{
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return (double)(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

}   // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: spool_floor DIRECTORY MESSAGES\n");
        return 2;
    }
    const std::string base = argv[1];
    const int count = atoi(argv[2]);
    const std::string outgoing = base + "/outgoing", checked = base + "/checked", sent = base + "/sent";
    for (const std::string &d : {outgoing, checked, sent})
        must(mkdir(d.c_str(), 0755) == 0 || errno == EEXIST, d);
    for (int i = 0; i < count; i++)
        create_with(outgoing + "/floor" + std::to_string(i),
                    "To: 358400000001\n\nBenchmark message number 1\n", 0);

    char buffer[4096];
    double start = cpu_seconds();
    for (int i = 0; i < count; i++) {
        const std::string name = "floor" + std::to_string(i);
        const std::string queued = checked + "/" + name, lock = queued + ".LOCK";
        read_file(outgoing + "/" + name, buffer, sizeof buffer);
        create_with(lock, "100 quorad\n", 0);
        must(rename((outgoing + "/" + name).c_str(), queued.c_str()) == 0, queued);
        sync_directory(checked);
        sync_directory(outgoing);
        must(unlink(lock.c_str()) == 0, lock);

        create_with(lock, "101 LTE1\n", 0);
        ssize_t got = read_file(queued, buffer, sizeof buffer);
        const std::string journal = checked + "/.quorad-progress." + name;
        create_with(journal, "file 46 1 2\n", O_DSYNC);
        sync_directory(checked);
        const std::string temporary = checked + "/.quorad-new." + name;
        int fd = open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        must(fd >= 0 && write(fd, buffer, (size_t)got) == got && write(fd, "Sent: now\n", 10) == 10 &&
                 fchmod(fd, 0644) == 0 && fsync(fd) == 0 && close(fd) == 0,
             temporary);
        must(rename(temporary.c_str(), queued.c_str()) == 0, queued);
        const std::string done = sent + "/" + name, sent_lock = done + ".LOCK";
        create_with(sent_lock, "101 LTE1\n", 0);
        must(rename(queued.c_str(), done.c_str()) == 0, done);
        sync_directory(sent);
        sync_directory(checked);
        must(unlink(sent_lock.c_str()) == 0 && unlink(lock.c_str()) == 0 && unlink(journal.c_str()) == 0,
             name);
    }
    printf("spool file steps of one message, done bare: %.0f us CPU per message (%d messages)\n",
           (cpu_seconds() - start) * 1e6 / count, count);
    return 0;
}
