/* Console write and the format engine. Built for the target and, unchanged,
 * for the host tests (which supply uart_put_byte and loader_halt). */
#include "console.h"

/* Widths are saturated here: anything this wide is refused anyway. */
#define WIDTH_SATURATION 100000

void console_write(const char *bytes, int count)
{
    /* A lone zero byte is how lp_Print marks the end of a format. */
    if (count == 1 && bytes[0] == 0)
        return;
    for (int i = 0; i < count; i++) {
        uart_put_byte((uint8_t)bytes[i]);
        if (bytes[i] == '\n')
            uart_put_byte('\r');
    }
}

__attribute__((noreturn)) static void lp_fatal(void)
{
    console_write("fatal error in lp_Print!", 24);
    loader_halt();
}

int format_number(char *buf, uint32_t value, unsigned base, int negative, int width,
                  int left_justify, char pad, int upper_case)
{
    int digits = 1;
    for (uint32_t rest = value; rest >= base; rest /= base)
        digits++;
    int number = digits + (negative ? 1 : 0);
    int length = width > number ? width : number;
    if (length > LP_FIELD_MAX)
        return length;

    if (left_justify)
        pad = ' ';
    /* Filled from the right: digits end the number, the number ends the field
     * unless it is left-justified. */
    int at = left_justify ? number : length;
    do {
        unsigned d = value % base;
        buf[--at] = (char)(d < 10 ? '0' + d : (upper_case ? 'A' : 'a') + d - 10);
        value /= base;
    } while (value != 0);
    if (negative) {
        if (pad == '0') {
            /* Zeros go between the sign and the digits. */
            while (at > 1)
                buf[--at] = '0';
        }
        buf[--at] = '-';
    }
    while (at > 0)
        buf[--at] = pad;
    for (int i = number; left_justify && i < length; i++)
        buf[i] = ' ';
    return length;
}

static int is_digit(char c)
{
    return c >= '0' && c <= '9';
}

void lp_Print(const char *format, va_list args)
{
    char buf[LP_FIELD_MAX];

    for (;;) {
        const char *run = format;
        while (*format != 0 && *format != '%')
            format++;
        if (format - run > LP_FIELD_MAX)
            lp_fatal();
        console_write(run, (int)(format - run));
        if (*format == 0) {
            console_write("", 1);
            return;
        }

        format++;
        if (*format == 'l')
            format++;
        int left_justify = 0;
        if (*format == '-') {
            left_justify = 1;
            format++;
        }
        char pad = ' ';
        if (*format == '0') {
            pad = '0';
            format++;
        }
        int width = 0;
        while (is_digit(*format)) {
            if (width < WIDTH_SATURATION)
                width = width * 10 + (*format - '0');
            format++;
        }
        if (*format == '.') {
            format++;
            while (is_digit(*format))
                format++;
        }

        char conversion = *format;
        if (conversion == 0) {
            console_write("", 1);
            return;
        }
        if (conversion == 'c' || conversion == 's') {
            char c;
            const char *text = &c;
            int text_length = 1;
            if (conversion == 'c') {
                c = (char)va_arg(args, unsigned);
            } else {
                text = va_arg(args, const char *);
                /* Stops counting once the field is surely too long. */
                for (text_length = 0; text[text_length] != 0 && text_length <= LP_FIELD_MAX;)
                    text_length++;
            }
            int length = width > text_length ? width : text_length;
            if (length > LP_FIELD_MAX)
                lp_fatal();
            int start = left_justify ? 0 : length - text_length;
            for (int i = 0; i < length; i++)
                buf[i] = i >= start && i < start + text_length ? text[i - start] : ' ';
            console_write(buf, length);
        } else {
            /* O, D, U and X are aliases of their lower-case letters (X with
             * digits A-F); B is not a conversion. */
            char lower = conversion == 'B' ? conversion : (char)(conversion | 0x20);
            unsigned base = lower == 'b' ? 2 : lower == 'o' ? 8 : lower == 'x' ? 16
                          : lower == 'd' || lower == 'u' ? 10 : 0;
            if (base == 0) {
                console_write(&conversion, 1);
            } else {
                uint32_t value = va_arg(args, unsigned);
                int negative = lower == 'd' && (int32_t)value < 0;
                if (negative)
                    value = 0u - value;
                int length = format_number(buf, value, base, negative, width, left_justify, pad,
                                           conversion == 'X');
                if (length > LP_FIELD_MAX)
                    lp_fatal();
                console_write(buf, length);
            }
        }
        format++;
    }
}

void print_formatted(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    lp_Print(format, args);
    va_end(args);
}
