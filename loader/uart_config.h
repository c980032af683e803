/* Console UART placement, fixed at build time: a 16550 reached through the
 * uncached segment. The board's UART is the default; the emulator build
 * overrides all three values on the compiler's command line. */
#ifndef LOADER_UART_CONFIG_H
#define LOADER_UART_CONFIG_H

/* KSEG1 address of register 0 (physical 0x1E000C00 on the board). */
#ifndef UART_BASE
#define UART_BASE 0xBE000C00u
#endif

/* Register n lives at UART_BASE + (n << UART_REG_SHIFT). */
#ifndef UART_REG_SHIFT
#define UART_REG_SHIFT 2
#endif

/* Access width in bits: 32 or 8. */
#ifndef UART_ACCESS_WIDTH
#define UART_ACCESS_WIDTH 32
#endif

#define UART_REG_THR 0 /* transmit holding */
#define UART_REG_LSR 5 /* line status */
#define UART_LSR_TEMT 0x40u /* holding and shift register both empty */

#endif
