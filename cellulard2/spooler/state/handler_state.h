// Running state of a modem handler: what changes while the handler works, kept
// apart from its settings, which stay as read. One record per handler process;
// the handler loop, the send path and the receive path share it from here.
#pragma once

#include <cstddef>

struct device_settings_record;

struct handler_state_record {
    // 8-bit reference for the next concatenated message of this handler.
    int concatenation_reference = 0;
    // Answer buffer of the receive path; a listing stays in it for the PDU look-ups.
    char *check_memory_buffer = nullptr;
    size_t check_memory_buffer_size = 0;
    // Messages sent since the message limit counter was last cleared.
    int message_limit_counter = 0;
    // memory_start and delaytime_random_start as the handler uses them now: the
    // receive path learns a numbering from 0, the idle sleep uses the random start once.
    int memory_start = -1;
    int random_start = -1;
    // What settle_handler_settings changed, for the start-up's log lines: report
    // dropped on a modem that does not receive, the memory named twice (else empty).
    int report_dropped = 0;
    char same_memory[10] = "";
    // A refresh found no memory for the receive buffer: settling turns incoming off.
    int receive_buffer_missing = 0;
};

extern handler_state_record handler_state;

// Takes the values the handler changes while it runs from the modem's settings
// (at the handler's start and after a configuration refresh).
void handler_state_from_settings(const device_settings_record &dev);

// Size of check_memory_buffer for a check_memory_method.
size_t check_memory_buffer_size_for(int method);
// Allocates check_memory_buffer at the size the modem's method needs; 0 (logged) when out of memory.
int ensure_check_memory_buffer();
// Releases check_memory_buffer (the frame calls it when the handler ends).
void release_check_memory_buffer();
