/* The loader's memory map as the linker script places it, its eight variables
 * and the assembly routines the C code calls. */
#ifndef LOADER_LOADER_H
#define LOADER_LOADER_H

#include <stdint.h>

#define KERNEL_LOAD_ADDRESS 0x80001000u
#define CACHE_LINE 32u

/* The variable area: cleared by startup, written only by decompress_and_boot. */
struct loader_variables {
    uint32_t stream_remaining;
    uint32_t stream_cursor;
    uint32_t literal_context_bits;
    uint32_t literal_position_bits;
    uint32_t position_bits;
    uint32_t probability_table;
    uint32_t kernel_size;
    uint32_t kernel_load_address;
};

/* Link-time addresses (loader.ld). */
extern const uint8_t __run_base[];
extern struct loader_variables loader_variables;
extern const uint8_t kernel_stream_start[];
extern const uint8_t kernel_stream_end[];
extern uint32_t probability_area[];

__attribute__((noreturn)) void decompress_and_boot(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3);
/* Resets the stack pointer to startup's value and jumps to entry through an
 * instruction hazard barrier, a0 to a3 as given. */
__attribute__((noreturn)) void enter_kernel(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                                            uint32_t entry);

#endif
