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

/**
 * Writes @p val in decimal to @p out unless it is NULL, a '-' first when it
 * is negative.
 *
 * @return the number of characters, 1 .. 11
 */
size_t fmt_s32_dec(char *out, int32_t val);

/** Digits of fmt_u32_hex: every nibble of a word. */
#define FMT_U32_HEX_DIGITS 8

/**
 * Writes @p val to @p out unless it is NULL: FMT_U32_HEX_DIGITS lower-case
 * hexadecimal digits, leading zeros kept, no prefix.
 *
 * @return FMT_U32_HEX_DIGITS
 */
size_t fmt_u32_hex(char *out, uint32_t val);

/**
 * Writes @p n characters at @p s to the console. When the image links the C
 * library's streams, stdout is flushed first, so a line printf left in its
 * buffer comes out before; without them, nothing of stdio is linked.
 */
void print(const char *s, size_t n);

/** print() of a NUL-terminated string. */
void print_str(const char *str);

/** print() of @p val in decimal. */
void print_u32_dec(uint32_t val);

/** print() of @p val in decimal, a '-' first when it is negative. */
void print_s32_dec(int32_t val);

/** print() of @p val as eight lower-case hexadecimal digits, no prefix. */
void print_u32_hex(uint32_t val);

#ifdef __cplusplus
}
#endif

#endif /* FMT_H */
