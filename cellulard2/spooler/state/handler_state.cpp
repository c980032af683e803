// Running state of a modem handler.
#include "spooler/state/handler_state.h"

#include <cstdlib>

#include "foundation/log.h"
#include "foundation/settings.h"

handler_state_record handler_state;

void handler_state_from_settings(const device_settings_record &dev)
{
    handler_state.memory_start = dev.memory_start;
    handler_state.random_start = dev.delaytime_random_start;
}

size_t check_memory_buffer_size_for(int method)
{
    switch (method) {
    case 3:
    case 4:
    case 5:
    case 31:
    case 41: return 65536;   // the methods that list the whole memory
    default: return 512;
    }
}

void release_check_memory_buffer()
{
    free(handler_state.check_memory_buffer);
    handler_state.check_memory_buffer = nullptr;
    handler_state.check_memory_buffer_size = 0;
}

int ensure_check_memory_buffer()
{
    handler_state_record &s = handler_state;
    size_t size = check_memory_buffer_size_for(current_device().check_memory_method);
    if (s.check_memory_buffer && s.check_memory_buffer_size == size)
        return 1;
    release_check_memory_buffer();
    s.check_memory_buffer = static_cast<char *>(calloc(1, size));
    if (!s.check_memory_buffer) {
        log_alarm(2, "Did not get memory for check_memory_buffer (%i). Stopping.", (int)size);
        return 0;
    }
    s.check_memory_buffer_size = size;
    return 1;
}
