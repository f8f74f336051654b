/*
 * The integer division the compiler calls for / and % (the ARM run-time
 * ABI's names). Each returns the quotient in the low word and the remainder
 * in the high word of its 64-bit result, which is how the ABI hands both
 * back in r0 and r1; __aeabi_uidiv and __aeabi_idiv are the same functions,
 * their callers reading the quotient only.
 */
#ifndef DIVIDE_H
#define DIVIDE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint64_t __aeabi_uidivmod(uint32_t dividend, uint32_t divisor);
uint64_t __aeabi_uidiv(uint32_t dividend, uint32_t divisor);
uint64_t __aeabi_idivmod(int32_t dividend, int32_t divisor);
uint64_t __aeabi_idiv(int32_t dividend, int32_t divisor);

#ifdef __cplusplus
}
#endif

#endif /* DIVIDE_H */
