// The concatenation storage file: loaded, each line matched against the first
// valid one, and written back.
#include <cstdint>
#include <vector>

#include "fuzz_harness.h"
#include "spooler/receive/concat_storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = fuzz_temp_path("LTE1-concatenated");
    static const std::string copy = fuzz_temp_path("LTE1-concatenated.copy");
    if (!fuzz_write_file(path, data, size))
        return 0;
    std::vector<storage_line> lines;
    if (!concat_storage_load(path, lines))
        return 0;
    const storage_line *first = nullptr;
    for (const storage_line &line : lines) {
        if (!line.valid)
            continue;
        if (!first)
            first = &line;
        concat_same_set(line, first->key);
        concat_part_prefix(line.key);
    }
    concat_storage_save(copy, lines);
    std::vector<storage_line> again;
    // What was written reads back as the same lines.
    if (concat_storage_load(copy, again) && again.size() != lines.size())
        __builtin_trap();
    return 0;
}
