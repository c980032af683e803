// Replays inputs through a fuzz target without libFuzzer: every file of the
// directories (or the files) given, once each. A crash or sanitizer report
// fails the run; a missing directory counts as empty.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);

static void replay(const std::string &path, int &count)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(data.data()), data.size());
    count++;
}

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    int count = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0)
            continue;
        if (!S_ISDIR(st.st_mode)) {
            replay(argv[i], count);
            continue;
        }
        DIR *dir = opendir(argv[i]);
        while (struct dirent *entry = dir ? readdir(dir) : nullptr)
            if (entry->d_name[0] != '.')
                replay(std::string(argv[i]) + "/" + entry->d_name, count);
        if (dir)
            closedir(dir);
    }
    printf("replayed %d inputs\n", count);
    return 0;
}
