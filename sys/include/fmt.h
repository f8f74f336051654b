/*
 * Number and string printing without the C library's formatter: no heap, no
 * stream buffer, a few bytes of stack. Safe in interrupt handlers.
 * The fmt_ functions write no terminating NUL; they return the length.
 */
#ifndef FMT_H
#define FMT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Number of characters before the terminating NUL of @p str. */
size_t fmt_strlen(const char *str);

/**
 * Writes the decimal digits of @p val to @p out unless it is NULL.
 *
 * @return the number of digits, 1 .. 10
 */
size_t fmt_u32_dec(char *out, uint32_t val);

/** Flushes stdout, then writes @p n characters at @p s to the console. */
void print(const char *s, size_t n);

/** print() of a NUL-terminated string. */
void print_str(const char *str);

/** print() of @p val in decimal. */
void print_u32_dec(uint32_t val);

#ifdef __cplusplus
}
#endif

#endif /* FMT_H */
