/*
 * 32-bit integer division for the compiler's calls (the ARM run-time ABI's
 * __aeabi_uidiv, __aeabi_uidivmod, __aeabi_idiv, __aeabi_idivmod): the core
 * has no divide instruction. These replace the run-time library's versions,
 * which are unrolled for speed and take about 750 bytes; one bit per step
 * takes about a tenth of that. Nothing here keeps state, so thread and
 * interrupt code may divide at the same time.
 *
 * The quotient comes back in r0 and the remainder in r1: a 64-bit result
 * with the quotient in its low word is returned in exactly these registers.
 * Division by zero gives what the chip's own divider gives: unsigned, a
 * quotient of all ones and the dividend as remainder; signed, a quotient of
 * -1 for a dividend >= 0 and 1 for a negative one, the dividend as
 * remainder.
 */
#include "divide.h"

namespace {

inline uint64_t pack(uint32_t quotient, uint32_t remainder)
{
    return ((uint64_t)remainder << 32) | quotient;
}

} // namespace

uint64_t __aeabi_uidivmod(uint32_t dividend, uint32_t divisor)
{
    if (dividend < divisor) {
        return pack(0, dividend); /* also every division of a small digit */
    }
    /* Long division: the dividend's bits move from the top of `bits` into
     * the remainder, the quotient's bits move into `bits` from below. */
    uint32_t bits = dividend;
    uint32_t remainder = 0;
    for (unsigned step = 0; step < 32; step++) {
        /* the remainder stays below the divisor, so doubling it overflows
         * at most by this one bit; the true value then exceeds the divisor */
        const bool overflow = (remainder >> 31) != 0;
        remainder = (remainder << 1) | (bits >> 31);
        bits <<= 1;
        if (overflow || remainder >= divisor) {
            remainder -= divisor;
            bits |= 1U;
        }
    }
    return pack(bits, remainder);
}

uint64_t __aeabi_uidiv(uint32_t dividend, uint32_t divisor)
    __attribute__((alias("__aeabi_uidivmod")));

uint64_t __aeabi_idivmod(int32_t dividend, int32_t divisor)
{
    /* magnitudes in unsigned arithmetic: -INT32_MIN does not fit an int32_t */
    const uint32_t n = dividend < 0 ? 0U - (uint32_t)dividend : (uint32_t)dividend;
    const uint32_t d = divisor < 0 ? 0U - (uint32_t)divisor : (uint32_t)divisor;
    const uint64_t magnitudes = __aeabi_uidivmod(n, d);
    uint32_t quotient = (uint32_t)magnitudes;
    uint32_t remainder = (uint32_t)(magnitudes >> 32);
    /* towards zero: the quotient negative when the signs differ, the
     * remainder with the dividend's sign */
    if ((dividend < 0) != (divisor < 0)) {
        quotient = 0U - quotient;
    }
    if (dividend < 0) {
        remainder = 0U - remainder;
    }
    return pack(quotient, remainder);
}

uint64_t __aeabi_idiv(int32_t dividend, int32_t divisor)
    __attribute__((alias("__aeabi_idivmod")));
