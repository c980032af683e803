/* The loader's output-only console: polled UART bytes, line feeds followed by
 * carriage returns, and a small printf-like engine whose fields never exceed
 * a 256-byte buffer (longer ones print a fatal message and halt). */
#ifndef LOADER_CONSOLE_H
#define LOADER_CONSOLE_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Longest literal run or converted field lp_Print sends. */
#define LP_FIELD_MAX 256

void uart_put_byte(uint8_t byte);
void console_write(const char *bytes, int count);
void lp_Print(const char *format, va_list args);
void print_formatted(const char *format, ...);
/* Builds a number field in buf (LP_FIELD_MAX bytes) and returns its length;
 * a length above LP_FIELD_MAX means nothing was written. */
int format_number(char *buf, uint32_t value, unsigned base, int negative, int width,
                  int left_justify, char pad, int upper_case);

/* Endless loop, interrupts stay disabled; provided by the target (or a test). */
__attribute__((noreturn)) void loader_halt(void);

#ifdef __cplusplus
}
#endif

#endif
