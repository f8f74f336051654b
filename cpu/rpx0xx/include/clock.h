/*
 * Clock generators of the RP2040: clk_ref, clk_sys and clk_peri.
 */
#ifndef CLOCK_H
#define CLOCK_H

#include <stdint.h>

#include "rp2040_regs.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Drives clk_ref from a glitch-free @p source (not the auxiliary one) with
 * the integer divider @p f_in / @p f_out (at most 3: the register keeps only
 * two integer bits). Asserts 0 < f_out <= f_in.
 */
void clock_ref_configure_source(uint32_t f_in, uint32_t f_out,
                                CLOCKS_CLK_REF_CTRL_SRC_Enum source);

/**
 * Drives clk_sys from a glitch-free @p source (not the auxiliary one) with
 * the divider @p f_in / @p f_out. Asserts 0 < f_out <= f_in.
 */
void clock_sys_configure_source(uint32_t f_in, uint32_t f_out,
                                CLOCKS_CLK_SYS_CTRL_SRC_Enum source);

/**
 * Drives clk_sys from the auxiliary source @p aux with the divider
 * @p f_in / @p f_out, passing through clk_ref while the auxiliary mux
 * changes. A PLL given as @p aux must be locked. Asserts 0 < f_out <= f_in.
 */
void clock_sys_configure_aux_source(uint32_t f_in, uint32_t f_out,
                                    CLOCKS_CLK_SYS_CTRL_AUXSRC_Enum aux);

/** Drives clk_peri (undivided) from @p aux and enables it. */
void clock_periph_configure(CLOCKS_CLK_PERI_CTRL_AUXSRC_Enum aux);

#ifdef __cplusplus
}

/**
 * Divider register value for @p f_in / @p f_out in 24.8 fixed point, 0x100
 * for f_in == f_out. The 64-bit quotient is truncated to 32 bits.
 */
constexpr uint32_t clock_divider(uint32_t f_in, uint32_t f_out)
{
    return (uint32_t)((((uint64_t)f_in) << 8) / f_out);
}

/**
 * CLK_REF_DIV value for @p f_in / @p f_out: clk_ref has an integer divider
 * of two bits only, so a fraction or an integer part above 3 is dropped.
 */
constexpr uint32_t clock_ref_divider(uint32_t f_in, uint32_t f_out)
{
    return clock_divider(f_in, f_out) & CLOCKS_CLK_REF_DIV_INT_Msk;
}
#endif

#endif /* CLOCK_H */
