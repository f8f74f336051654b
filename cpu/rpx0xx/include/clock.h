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

/** clk_usb from PLL_USB undivided (the USB PLL must be running at 48 MHz). */
void clock_usb_configure_pll_usb(void);

#ifdef __cplusplus
}

/**
 * Divider register value for @p f_in / @p f_out in 24.8 fixed point, 0x100
 * for f_in == f_out: (f_in << 8) / f_out, the quotient truncated to 32 bits.
 * @p f_out must not be 0.
 *
 * The integer part by 32-bit division, then the eight fraction bits by long
 * division, one per step: a 64-bit division would link half a kilobyte of
 * the compiler's run-time library for four calls at start-up.
 */
constexpr uint32_t clock_divider(uint32_t f_in, uint32_t f_out)
{
    uint32_t quotient = f_in / f_out;
    uint32_t rest = f_in % f_out;
    for (unsigned step = 0; step < 8; step++) {
        /* the remainder stays below f_out, so doubling it overflows at most
         * by this one bit; the true value then exceeds f_out */
        const bool overflow = (rest >> 31) != 0;
        rest <<= 1;
        quotient <<= 1;
        if (overflow || rest >= f_out) {
            rest -= f_out;
            quotient |= 1U;
        }
    }
    return quotient;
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
