// libFuzzer target for the routed-message reader: the input is modem output
// as an answer buffer holds it ("+CMT:"/"+CDS:" headers, PDU lines and
// anything else). The modem link takes the routed PDUs out of it, the
// handler writes them through the writer and the storage, and the saved
// text stays within its bound.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/settings.h"
#include "foundation/text.h"
#include "modem/modem.h"
#include "modem/unsolicited.h"
#include "receive_fuzz_support.h"
#include "spooler/receive/routed_messages.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    receive_fuzz_setup();
    uint8_t options = data[0];
    global_settings.incoming_utf8 = options & 1;
    global_settings.decode_unicode_text = (options >> 1) & 1;
    copy_text(device_settings[0].mode, sizeof device_settings[0].mode, options & 4 ? "old" : "new");

    std::vector<char> answer((const char *)data + 1, (const char *)data + size);
    answer.push_back(0);
    size_t before = strlen(answer.data());
    routed_output_incomplete(answer.data());
    int taken = take_routed_messages(answer.data());
    check(taken >= 0);
    check(strlen(answer.data()) <= before);
    if (saved_routed_messages) {
        check(strlen(saved_routed_messages) <= SAVED_ROUTED_LIMIT);
        for (const char *c = saved_routed_messages; *c; c++)
            check(isxdigit((unsigned char)*c) || *c == '\n');
    }
    handle_routed_messages();
    // Nothing fails to be written here, so nothing stays saved.
    check(saved_routed_messages == nullptr);
    receive_fuzz_clean();
    return 0;
}
