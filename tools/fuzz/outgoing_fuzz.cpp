// The outgoing file reader: header, text body and hex body of one message file.
#include <cstdint>

#include "fuzz_harness.h"
#include "spooler/msgfiles/outgoing_read.h"

// Writes the input to one temporary file and runs the readers over it, header first, its macro
// list then going to the first text read and the hex read. The static buffers keep their contents
// between inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = fuzz_temp_path("outgoing");
    if (!fuzz_write_file(path, data, size))
        return 0;
    static outgoing_header header;
    static char macros[MACRO_LIST_SIZE];
    static char text[BODY_BUFFER_SIZE];
    static char error_text[1024];
    read_outgoing_header(path.c_str(), 0, &header, macros);
    int length = 0;
    read_message_body(path.c_str(), 0, 1, text, &length, macros, nullptr);
    // Each read starts from length zero, not the previous reader's result.
    length = 0;
    read_message_body(path.c_str(), 0, 0, text, &length, nullptr, nullptr);
    length = 0;
    read_hex_body(path.c_str(), 0, text, &length, macros, error_text);
    return 0;
}
