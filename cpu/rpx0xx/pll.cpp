/*
 * PLL start-up. One routine serves any PLL with the PLL_SYS register layout.
 */
#include "pll.h"

#include "assert.h"
#include "rp2040_regs.h"

namespace {

/* Inlined into each caller: an image that starts only the system PLL keeps
 * the code it had before the USB PLL had a caller. */
inline __attribute__((always_inline)) void _pll_start(PLL_SYS_Type *pll, uint8_t ref_div, uint16_t vco_feedback_scale,
                uint8_t post_div_1, uint8_t post_div_2)
{
    assert(ref_div >= PLL_REF_DIV_MIN && ref_div <= PLL_REF_DIV_MAX);
    assert(vco_feedback_scale >= PLL_VCO_FEEDBACK_SCALE_MIN
           && vco_feedback_scale <= PLL_VCO_FEEDBACK_SCALE_MAX);
    assert(post_div_1 >= PLL_POSTDIV_MIN && post_div_1 <= PLL_POSTDIV_MAX);
    assert(post_div_2 >= PLL_POSTDIV_MIN && post_div_2 <= PLL_POSTDIV_MAX);

    io_reg_write_dont_corrupt(&pll->CS, (uint32_t)ref_div << PLL_SYS_CS_REFDIV_Pos,
                              PLL_SYS_CS_REFDIV_Msk);
    io_reg_write_dont_corrupt(&pll->FBDIV_INT,
                              (uint32_t)vco_feedback_scale << PLL_SYS_FBDIV_INT_FBDIV_INT_Pos,
                              PLL_SYS_FBDIV_INT_FBDIV_INT_Msk);
    /* power the PLL and its VCO; the output stays unusable until it locks */
    io_reg_atomic_clear(&pll->PWR,
                        PLL_SYS_PWR_PD_Msk | PLL_SYS_PWR_DSMPD_Msk | PLL_SYS_PWR_VCOPD_Msk);
    while (!(pll->CS & PLL_SYS_CS_LOCK_Msk)) {
    }
    pll->PRIM = ((uint32_t)post_div_1 << PLL_SYS_PRIM_POSTDIV1_Pos)
                | ((uint32_t)post_div_2 << PLL_SYS_PRIM_POSTDIV2_Pos);
    io_reg_atomic_clear(&pll->PWR, PLL_SYS_PWR_POSTDIVPD_Msk);
}

} // namespace

void pll_reset_sys(void)
{
    periph_reset(RESETS_RESET_pll_sys_Msk);
    periph_reset_done(RESETS_RESET_pll_sys_Msk);
}

void pll_start_sys(uint8_t ref_div, uint16_t vco_feedback_scale, uint8_t post_div_1,
                   uint8_t post_div_2)
{
    _pll_start(PLL_SYS, ref_div, vco_feedback_scale, post_div_1, post_div_2);
}

void pll_reset_usb(void)
{
    periph_reset(RESETS_RESET_pll_usb_Msk);
    periph_reset_done(RESETS_RESET_pll_usb_Msk);
}

void pll_start_usb(uint8_t ref_div, uint16_t vco_feedback_scale, uint8_t post_div_1,
                   uint8_t post_div_2)
{
    _pll_start(PLL_USB, ref_div, vco_feedback_scale, post_div_1, post_div_2);
}
