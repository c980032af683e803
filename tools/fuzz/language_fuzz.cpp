// The language file: header-name translations, yes and no words, date format.
#include <cstdint>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "fuzz_harness.h"
#include "spooler/msgfiles/language.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = fuzz_temp_path("language");
    if (!fuzz_write_file(path, data, size))
        return 0;
    copy_text(global_settings.language_file, sizeof global_settings.language_file, path.c_str());
    load_language_file();
    return 0;
}
