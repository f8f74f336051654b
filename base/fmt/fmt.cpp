/*
 * Number and string printing straight to the console.
 */
#include "fmt.h"

#include <stdio.h>

#include "stdio_base.h"

/* Weak: an image whose application never uses the C library's streams
 * leaves it unresolved (null), and printing then pulls in none of stdio
 * (streams, their set-up, malloc). Any stream output links fflush, so a
 * buffered line always has it at hand. */
extern "C" int fflush(FILE *stream) __attribute__((weak));
#if defined(_NEWLIB_VERSION) && !defined(__DYNAMIC_REENT__)
/* stdout sits in the C library's reentrancy block; a weak reference to it
 * too, or naming stdout would link that block (100 B of RAM) for nothing */
extern "C" struct _reent *_impure_ptr __attribute__((weak));
#endif

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

} // namespace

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
    /* the remainder from the quotient: one division per digit, not two */
    char *ptr = out + len;
    do {
        const uint32_t quotient = val / 10;
        *--ptr = (char)('0' + (val - quotient * 10));
        val = quotient;
    } while (val != 0);
    return len;
}

size_t fmt_s32_dec(char *out, int32_t val)
{
    /* the magnitude in unsigned arithmetic: -INT32_MIN does not fit an int32_t */
    uint32_t magnitude = (uint32_t)val;
    size_t sign = 0;
    if (val < 0) {
        magnitude = 0U - magnitude;
        sign = 1;
        if (out) {
            *out++ = '-';
        }
    }
    return sign + fmt_u32_dec(out, magnitude);
}

size_t fmt_u32_hex(char *out, uint32_t val)
{
    if (out) {
        for (size_t i = FMT_U32_HEX_DIGITS; i-- > 0;) {
            out[i] = HEX_DIGITS[val & 0xFU];
            val >>= 4;
        }
    }
    return FMT_U32_HEX_DIGITS;
}

void print(const char *s, size_t n)
{
    /* whatever printf or puts left in stdout's line buffer goes first, so
     * both routes reach the line in program order */
    if (fflush) {
        fflush(stdout);
    }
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

void print_s32_dec(int32_t val)
{
    char digits[11];
    print(digits, fmt_s32_dec(digits, val));
}

void print_u32_hex(uint32_t val)
{
    char digits[FMT_U32_HEX_DIGITS];
    print(digits, fmt_u32_hex(digits, val));
}
