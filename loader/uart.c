/* Polled byte output on the console UART, as the boot loader configured it. */
#include "console.h"
#include "uart_config.h"

static uint32_t uart_read(unsigned reg)
{
    uintptr_t at = UART_BASE + ((uintptr_t)reg << UART_REG_SHIFT);
#if UART_ACCESS_WIDTH == 32
    return *(volatile uint32_t *)at;
#else
    return *(volatile uint8_t *)at;
#endif
}

static void uart_write(unsigned reg, uint32_t value)
{
    uintptr_t at = UART_BASE + ((uintptr_t)reg << UART_REG_SHIFT);
#if UART_ACCESS_WIDTH == 32
    *(volatile uint32_t *)at = value;
#else
    *(volatile uint8_t *)at = (uint8_t)value;
#endif
}

static void uart_wait_empty(void)
{
    while ((uart_read(UART_REG_LSR) & UART_LSR_TEMT) == 0) {
    }
}

void uart_put_byte(uint8_t byte)
{
    /* Waiting after the write too means a returned byte has left the wire. */
    uart_wait_empty();
    uart_write(UART_REG_THR, byte);
    uart_wait_empty();
}
