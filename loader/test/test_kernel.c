/* Prints what the kernel was entered with and an FNV-1a checksum of its own
 * image on the emulator's UART, then asks the board to reset (qemu exits). */
#include <stdint.h>

#define UART 0xBF000900u
#define UART_LSR (UART + 5 * 8)
#define BOARD_RESET 0xBF000500u
#define STATUS_CHECKED_BITS 0x1000001Fu /* CU0, KSU, ERL, EXL, IE */

extern const uint32_t kernel_image_length;

static void put(char c)
{
    while ((*(volatile uint32_t *)UART_LSR & 0x20) == 0) {
    }
    *(volatile uint32_t *)UART = (uint8_t)c;
}

static void put_text(const char *t)
{
    while (*t)
        put(*t++);
}

static void put_word(const char *name, uint32_t v)
{
    put_text(name);
    for (int shift = 28; shift >= 0; shift -= 4)
        put("0123456789abcdef"[(v >> shift) & 15]);
}

void kernel_report(const uint32_t *regs)
{
    const uint8_t *image = (const uint8_t *)0x80001000u;
    uint32_t sum = 2166136261u;
    for (uint32_t i = 0; i < kernel_image_length; i++)
        sum = (sum ^ image[i]) * 16777619u;

    put_text("KERNEL");
    put_word(" a0=", regs[0]);
    put_word(" a1=", regs[1]);
    put_word(" a2=", regs[2]);
    put_word(" a3=", regs[3]);
    put_word(" sp=", regs[4]);
    put_word(" status=", regs[5] & STATUS_CHECKED_BITS);
    put_word(" length=", kernel_image_length);
    put_word(" sum=", sum);
    put_text("\n");
    /* Let the last byte leave the UART before the reset. */
    while ((*(volatile uint32_t *)UART_LSR & 0x40) == 0) {
    }
    *(volatile uint32_t *)BOARD_RESET = 0x42;
}
