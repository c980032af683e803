// libFuzzer target for the concatenation storage file: the input's lines
// but the last are the storage file as a crash or another program may have
// left it, the last line is an arriving PDU. The writer stores or combines
// the part, then the purge reads the storage again. The first byte picks
// the settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "foundation/files.h"
#include "foundation/settings.h"
#include "foundation/sys.h"
#include "foundation/text.h"
#include "receive_fuzz_support.h"
#include "spooler/receive/concat_storage.h"
#include "spooler/receive/concatenation_purge.h"
#include "spooler/receive/received_file.h"

namespace {

// Lines the storage cannot read are never its to drop.
void check_unread_lines_kept(const std::string &stored, const std::string &path)
{
    std::string after;
    struct stat sb;
    if (stat(path.c_str(), &sb) == 0)
        fuzz_check(sys_read_file(path.c_str(), after, 8u << 20) == 0);
    after = "\n" + after;
    for (size_t at = 0; at < stored.size();) {
        size_t nl = stored.find('\n', at);
        std::string line = stored.substr(at, nl - at);
        // Marker lines are the storage's own: they go once settled.
        if (!concat_storage_parse(line).valid && line.compare(0, 2, "+ ") != 0)
            fuzz_check(after.find("\n" + line + "\n") != std::string::npos);
        at = nl + 1;
    }
}

}   // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    receive_fuzz_setup();
    uint8_t options = data[0];
    receive_fuzz_settings(options);
    device_settings[0].cs_convert = (options >> 2) & 1;
    global_settings.store_received_pdu = (options >> 3) & 3;
    global_settings.ic_purge_read = (options >> 5) & 1;
    global_settings.internal_combine_binary = (options >> 6) & 1;
    // Every dated part is old enough: the purge writes or drops them all.
    global_settings.ic_purge_hours = 0;
    global_settings.ic_purge_minutes = 1;

    std::string input((const char *)data + 1, size - 1);
    size_t last = input.rfind('\n');
    std::string stored = last == std::string::npos ? "" : input.substr(0, last + 1);
    std::string arriving = last == std::string::npos ? input : input.substr(last + 1);
    arriving = arriving.c_str();   // a NUL ends the text, as it would for a caller
    std::string path = concat_storage_path();
    if (!stored.empty())
        fuzz_check(replace_file_atomically(path.c_str(), stored.data(), stored.size()) == 0);

    char filename[RECEIVED_NAME_SIZE];
    int part_flag = -1;
    int report = write_incoming_file("", arriving.c_str(), filename, &part_flag, 0);
    fuzz_check(report == 0 || report == 1);
    fuzz_check(part_flag == 0 || part_flag == 1);
    fuzz_check(!(part_flag && filename[0]));
    check_unread_lines_kept(stored, path);
    purge_concatenation_storage();
    check_unread_lines_kept(stored, path);
    receive_fuzz_clean();
    return 0;
}
