/*
 * Number and string printing straight to the console.
 */
#include "fmt.h"

#include <stdio.h>

#include "stdio_base.h"

size_t fmt_strlen(const char *str)
{
    const char *end = str;
    while (*end) {
        end++;
    }
    return (size_t)(end - str);
}

size_t fmt_u32_dec(char *out, uint32_t val)
{
    size_t len = 1;
    /* above 10^9 - 1 the count is 10; testing that first keeps pow10 from
     * overflowing */
    if (val > 999999999U) {
        len = 10;
    }
    else {
        for (uint32_t pow10 = 10; val >= pow10; pow10 *= 10) {
            len++;
        }
    }
    if (!out) {
        return len;
    }
    char *ptr = out + len;
    uint32_t rest;
    do {
        rest = val;
        *--ptr = (char)('0' + (rest % 10));
        val = rest / 10;
    } while (rest > 9);
    return len;
}

void print(const char *s, size_t n)
{
    /* whatever printf or puts left in stdout's line buffer goes first, so
     * both routes reach the line in program order */
    fflush(stdout);
    (void)stdio_write(s, n);
}

void print_str(const char *str)
{
    print(str, fmt_strlen(str));
}

void print_u32_dec(uint32_t val)
{
    char digits[10];
    print(digits, fmt_u32_dec(digits, val));
}
