// The configuration reader on a whole configuration file.
#include <cstdint>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Made once; each input then overwrites the same file.
    static const std::string path = fuzz_temp_path("quorad.conf");
    if (!fuzz_write_file(path, data, size))
        return 0;
    fuzz_reset_settings();
    copy_text(config_file, sizeof config_file, path.c_str());
    read_config();
    // The settings are global, so this input's values are cleared before the next one runs.
    fuzz_reset_settings();
    return 0;
}
