/*
 * Bit helpers for a core without a count-leading-zeros instruction.
 */
#ifndef BITARITHM_H
#define BITARITHM_H

/** Multiplier of the lowest-set-bit lookup, and the shift that leaves the
 *  table index (plain numbers: the context switch's assembly uses them). */
#define BITARITHM_DEBRUIJN_32    0x077CB531
#define BITARITHM_DEBRUIJN_SHIFT 27

#ifndef __ASSEMBLER__

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Lowest-set-bit table: the entry at ((0x077CB531 * 2^i) mod 2^32) >> 27
 * holds i. Multiplying a single set bit by this de Bruijn constant puts a
 * distinct 5-bit pattern into the top bits for every bit position.
 */
extern const uint8_t bitarithm_MultiplyDeBruijnBitPosition[32];

/**
 * Index of the lowest set bit of `v` in constant time. `v` must not be 0.
 */
static inline unsigned bitarithm_lsb(uint32_t v)
{
    uint32_t lowest = v & (~v + 1U);
    return bitarithm_MultiplyDeBruijnBitPosition[(uint32_t)(lowest * BITARITHM_DEBRUIJN_32) >> BITARITHM_DEBRUIJN_SHIFT];
}

#ifdef __cplusplus
}
#endif

#endif /* !__ASSEMBLER__ */

#endif /* BITARITHM_H */
