/* decompress_and_boot: reads the stream header, decodes the kernel into its
 * load address, makes it visible to instruction fetch and enters it. */
#include "console.h"
#include "kernel_decode.h"
#include "loader.h"

#define LZMA_HEADER_SIZE 13
#define LZMA_PROPERTIES_LIMIT 225 /* 9 * 5 * 5 */

void loader_halt(void)
{
    for (;;)
        __asm__ volatile("");
}

static uint8_t read_stream_byte(void)
{
    loader_variables.stream_remaining--;
    uint8_t byte = *(const uint8_t *)loader_variables.stream_cursor;
    loader_variables.stream_cursor++;
    return byte;
}

static void halt_with(const char *why)
{
    print_formatted(why);
    print_formatted("\nSystem halted!\n");
    loader_halt();
}

/* Writes back and invalidates every line holding a decoded byte; the sync
 * orders it before the hazard-barrier jump in enter_kernel. */
static void flush_kernel_lines(uint32_t start, uint32_t count)
{
    if (count == 0)
        return;
    uint32_t line = start & ~(CACHE_LINE - 1);
    uint32_t last = (start + count - 1) & ~(CACHE_LINE - 1);
    for (;;) {
        __asm__ volatile("cache 0x15, 0(%0)\n\tcache 0x10, 0(%0)" : : "r"(line) : "memory");
        if (line == last)
            break;
        line += CACHE_LINE;
    }
    __asm__ volatile("sync" : : : "memory");
}

void decompress_and_boot(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3)
{
    struct loader_variables *v = &loader_variables;

    print_formatted("\n\nFernwyk kernel loader for MIPS based SoC\n");
    print_formatted("LZMA kernel decoder 1.0\n");

    v->kernel_load_address = KERNEL_LOAD_ADDRESS;
    v->stream_cursor = (uint32_t)(uintptr_t)kernel_stream_start;
    v->stream_remaining = (uint32_t)(kernel_stream_end - kernel_stream_start);

    /* Properties, dictionary size (no limit here), size low half, high half. */
    uint32_t properties = 0;
    for (int i = 0; i < LZMA_HEADER_SIZE; i++) {
        uint32_t byte = read_stream_byte();
        if (i == 0)
            properties = byte;
        else if (i >= 5 && i < 9)
            v->kernel_size |= byte << (8 * (i - 5));
    }

    if (properties >= LZMA_PROPERTIES_LIMIT)
        halt_with("Incorrect LZMA stream properties!\n");

    uint32_t pb = 0, lp = 0;
    while (properties >= 45) {
        properties -= 45;
        pb++;
    }
    while (properties >= 9) {
        properties -= 9;
        lp++;
    }
    v->position_bits = pb;
    v->literal_position_bits = lp;
    v->literal_context_bits = properties;

    print_formatted("Decompressing kernel... ");

    v->probability_table = (uint32_t)(uintptr_t)probability_area;
    /* A kernel reaching the run region would overwrite this code, the stream
     * and the table while they are in use: such a stream must end before it. */
    uint32_t limit = v->kernel_size;
    uint32_t room = (uint32_t)(uintptr_t)__run_base - v->kernel_load_address;
    int must_end = limit > room;
    if (must_end)
        limit = room;
    size_t written = 0;
    int ok = kernel_decode((uint8_t *)(uintptr_t)v->kernel_load_address, limit,
                           (const uint8_t *)(uintptr_t)v->stream_cursor, v->stream_remaining,
                           v->literal_context_bits, v->literal_position_bits, v->position_bits,
                           (uint32_t *)(uintptr_t)v->probability_table, must_end, &written);
    if (!ok) {
        print_formatted("failed, ");
        halt_with("data error!\n");
    }
    print_formatted("done!\n");

    flush_kernel_lines(v->kernel_load_address, (uint32_t)written);

    print_formatted("Starting kernel at %08x...\n\n", v->kernel_load_address);
    enter_kernel(a0, a1, a2, a3, v->kernel_load_address);
}
