// A plain driver for a fuzz target, for a compiler without libFuzzer and for
// replaying inputs: it runs every input file given (or found in a folder given),
// then random mutations of them until -max_total_time has passed. It takes
// libFuzzer's options that the runs use and ignores the others.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

using input = std::vector<uint8_t>;

const uint8_t *current_data;
size_t current_size;

// A crash leaves its input in crash-driver, as libFuzzer leaves crash-<hash>;
// open and write are safe in a signal handler.
void save_crashing_input(int signal_number)
{
    int fd = open("crash-driver", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        ssize_t ignored = write(fd, current_data, current_size);
        (void)ignored;
        close(fd);
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

void run(const input &data)
{
    current_data = data.data();
    current_size = data.size();
    LLVMFuzzerTestOneInput(data.data(), data.size());
}

void add_file(const std::string &path, std::vector<input> &inputs)
{
    std::ifstream in(path, std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void add_path(const std::string &path, std::vector<input> &inputs)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "fuzz_driver: cannot read %s\n", path.c_str());
        exit(1);
    }
    if (!S_ISDIR(st.st_mode))
        return add_file(path, inputs);
    DIR *dir = opendir(path.c_str());
    while (dir)
        if (struct dirent *e = readdir(dir)) {
            if (e->d_name[0] != '.')
                add_file(path + "/" + e->d_name, inputs);
        } else {
            closedir(dir);
            dir = nullptr;
        }
}

uint64_t next_random(uint64_t &state)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// One of a few simple mutations: flip, replace, insert or delete bytes, or splice two inputs.
input mutate(const std::vector<input> &inputs, uint64_t &state, size_t max_len)
{
    input data = inputs[next_random(state) % inputs.size()];
    int steps = 1 + (int)(next_random(state) % 4);
    for (int i = 0; i < steps; i++) {
        size_t at = data.empty() ? 0 : next_random(state) % data.size();
        switch (next_random(state) % 5) {
        case 0:
            if (!data.empty())
                data[at] ^= (uint8_t)(1u << (next_random(state) % 8));
            break;
        case 1:
            if (!data.empty())
                data[at] = (uint8_t)next_random(state);
            break;
        case 2: data.insert(data.begin() + (long)at, (uint8_t)next_random(state)); break;
        case 3:
            if (!data.empty())
                data.erase(data.begin() + (long)at);
            break;
        default: {
            const input &other = inputs[next_random(state) % inputs.size()];
            size_t from = other.empty() ? 0 : next_random(state) % other.size();
            data.resize(at);
            data.insert(data.end(), other.begin() + (long)from, other.end());
        }
        }
    }
    if (data.size() > max_len)
        data.resize(max_len);
    return data;
}

}   // namespace

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    double seconds = 0;
    size_t max_len = 4096;
    std::vector<input> inputs;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], "-max_total_time=", 16) == 0)
            seconds = atof(argv[i] + 16);
        else if (strncmp(argv[i], "-max_len=", 9) == 0)
            max_len = (size_t)atol(argv[i] + 9);
        else if (argv[i][0] != '-')
            add_path(argv[i], inputs);
    }
    for (int s : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        signal(s, save_crashing_input);
    for (const input &data : inputs)
        run(data);
    if (inputs.empty())
        inputs.emplace_back();
    uint64_t state = 0x9E3779B97F4A7C15ull;
    long runs = (long)inputs.size();
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    while (elapsed() < seconds) {
        for (int i = 0; i < 100; i++) {
            run(mutate(inputs, state, max_len));
        }
        runs += 100;
    }
    printf("fuzz_driver: %ld inputs in %.1f s\n", runs, elapsed());
    return 0;
}
