/*
 * Clock generators. Only clk_ref and clk_sys have glitch-free muxes; every
 * switch of them is confirmed by polling the SELECTED register. An f_out of
 * 0 would divide by zero: it is refused like one above f_in.
 */
#include "clock.h"

#include "assert.h"
#include "rp2040_regs.h"

void clock_sys_configure_source(uint32_t f_in, uint32_t f_out,
                                CLOCKS_CLK_SYS_CTRL_SRC_Enum source)
{
    assert(f_out <= f_in);
    assert(f_out != 0);
    /* the auxiliary mux must be set up first: clock_sys_configure_aux_source */
    assert(source != CLOCKS_CLK_SYS_CTRL_SRC_clksrc_clk_sys_aux);
    const uint32_t div = clock_divider(f_in, f_out);
    io_reg_write_dont_corrupt(&CLOCKS->CLK_SYS_CTRL,
                              (uint32_t)source << CLOCKS_CLK_SYS_CTRL_SRC_Pos,
                              CLOCKS_CLK_SYS_CTRL_SRC_Msk);
    CLOCKS->CLK_SYS_DIV = div;
    while (!(CLOCKS->CLK_SYS_SELECTED & (1UL << source))) {
    }
}

void clock_ref_configure_source(uint32_t f_in, uint32_t f_out,
                                CLOCKS_CLK_REF_CTRL_SRC_Enum source)
{
    assert(f_out <= f_in);
    assert(f_out != 0);
    assert(source != CLOCKS_CLK_REF_CTRL_SRC_clksrc_clk_ref_aux);
    io_reg_write_dont_corrupt(&CLOCKS->CLK_REF_CTRL,
                              (uint32_t)source << CLOCKS_CLK_REF_CTRL_SRC_Pos,
                              CLOCKS_CLK_REF_CTRL_SRC_Msk);
    CLOCKS->CLK_REF_DIV = clock_ref_divider(f_in, f_out);
    while (!(CLOCKS->CLK_REF_SELECTED & (1UL << source))) {
    }
}

void clock_sys_configure_aux_source(uint32_t f_in, uint32_t f_out,
                                    CLOCKS_CLK_SYS_CTRL_AUXSRC_Enum aux)
{
    assert(f_out <= f_in);
    assert(f_out != 0);
    const uint32_t div = clock_divider(f_in, f_out);
    /* The auxiliary mux is not glitch-free: park clk_sys on clk_ref while
     * it changes. */
    io_reg_atomic_clear(&CLOCKS->CLK_SYS_CTRL, CLOCKS_CLK_SYS_CTRL_SRC_Msk);
    while (!(CLOCKS->CLK_SYS_SELECTED & (1UL << CLOCKS_CLK_SYS_CTRL_SRC_clk_ref))) {
    }
    io_reg_write_dont_corrupt(&CLOCKS->CLK_SYS_CTRL,
                              (uint32_t)aux << CLOCKS_CLK_SYS_CTRL_AUXSRC_Pos,
                              CLOCKS_CLK_SYS_CTRL_AUXSRC_Msk);
    CLOCKS->CLK_SYS_DIV = div;
    io_reg_write_dont_corrupt(&CLOCKS->CLK_SYS_CTRL,
                              (uint32_t)CLOCKS_CLK_SYS_CTRL_SRC_clksrc_clk_sys_aux
                                  << CLOCKS_CLK_SYS_CTRL_SRC_Pos,
                              CLOCKS_CLK_SYS_CTRL_SRC_Msk);
    while (!(CLOCKS->CLK_SYS_SELECTED
             & (1UL << CLOCKS_CLK_SYS_CTRL_SRC_clksrc_clk_sys_aux))) {
    }
}

void clock_periph_configure(CLOCKS_CLK_PERI_CTRL_AUXSRC_Enum aux)
{
    /* clk_peri has no glitch-free mux: stop it while its source changes */
    io_reg_atomic_clear(&CLOCKS->CLK_PERI_CTRL, CLOCKS_CLK_PERI_CTRL_ENABLE_Msk);
    io_reg_write_dont_corrupt(&CLOCKS->CLK_PERI_CTRL,
                              (uint32_t)aux << CLOCKS_CLK_PERI_CTRL_AUXSRC_Pos,
                              CLOCKS_CLK_PERI_CTRL_AUXSRC_Msk);
    io_reg_atomic_set(&CLOCKS->CLK_PERI_CTRL, CLOCKS_CLK_PERI_CTRL_ENABLE_Msk);
}

void clock_usb_configure_pll_usb(void)
{
    /* clk_usb has no glitch-free mux: stopped while its source changes */
    io_reg_atomic_clear(&CLOCKS->CLK_USB.CTRL, CLOCKS_CLK_USB_CTRL_ENABLE_Msk);
    io_reg_write_dont_corrupt(&CLOCKS->CLK_USB.CTRL,
                              CLOCKS_CLK_USB_CTRL_AUXSRC_clksrc_pll_usb << CLOCKS_CLK_USB_CTRL_AUXSRC_Pos,
                              CLOCKS_CLK_USB_CTRL_AUXSRC_Msk);
    CLOCKS->CLK_USB.DIV = 1UL << CLOCKS_CLK_USB_DIV_INT_Pos;
    io_reg_atomic_set(&CLOCKS->CLK_USB.CTRL, CLOCKS_CLK_USB_CTRL_ENABLE_Msk);
}
