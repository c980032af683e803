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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    receive_fuzz_setup();
    uint8_t options = data[0];
    receive_fuzz_settings(options);

    std::vector<char> answer((const char *)data + 1, (const char *)data + size);
    answer.push_back(0);
    size_t before = strlen(answer.data());
    routed_output_incomplete(answer.data());
    int taken = take_routed_messages(answer.data());
    fuzz_check(taken >= 0);
    fuzz_check(strlen(answer.data()) <= before);
    if (saved_routed_messages) {
        fuzz_check(strlen(saved_routed_messages) <= SAVED_ROUTED_LIMIT);
        for (const char *c = saved_routed_messages; *c; c++)
            fuzz_check(isxdigit((unsigned char)*c) || *c == '\n');
    }
    handle_routed_messages();
    // Nothing fails to be written here, so nothing stays saved.
    fuzz_check(saved_routed_messages == nullptr);
    receive_fuzz_clean();
    return 0;
}
