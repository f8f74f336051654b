/*
 * Chip start-up: core set-up, peripheral resets and the clock tree, then the
 * early (LED, console) and peripheral initialisation.
 */
#include "clock.h"
#include "cpu.h"
#include "kernel_init.h"
#include "periph/init.h"
#include "periph_conf.h"
#include "pll.h"
#include "rp2040_regs.h"
#include "xosc.h"

namespace {

/* Blocks left alone by the reset: the flash interface the code runs from
 * (io_qspi, pads_qspi), the PLLs (pll_reset_sys pulses the system PLL on its
 * own), syscfg and usbctrl. */
constexpr uint32_t RESET_MASK =
    RESETS_RESET_adc_Msk | RESETS_RESET_busctrl_Msk | RESETS_RESET_dma_Msk
    | RESETS_RESET_i2c0_Msk | RESETS_RESET_i2c1_Msk | RESETS_RESET_io_bank0_Msk
    | RESETS_RESET_jtag_Msk | RESETS_RESET_pads_bank0_Msk | RESETS_RESET_pio0_Msk
    | RESETS_RESET_pio1_Msk | RESETS_RESET_pwm_Msk | RESETS_RESET_rtc_Msk
    | RESETS_RESET_spi0_Msk | RESETS_RESET_spi1_Msk | RESETS_RESET_sysinfo_Msk
    | RESETS_RESET_tbman_Msk | RESETS_RESET_timer_Msk | RESETS_RESET_uart0_Msk
    | RESETS_RESET_uart1_Msk;

/* Blocks released at once. adc, rtc, spi0, spi1 and the UARTs stay in reset
 * until a driver wants them (the UART driver power-cycles its device);
 * usbctrl is never used. */
constexpr uint32_t RESET_DONE_MASK =
    RESETS_RESET_busctrl_Msk | RESETS_RESET_dma_Msk | RESETS_RESET_i2c0_Msk
    | RESETS_RESET_i2c1_Msk | RESETS_RESET_io_bank0_Msk | RESETS_RESET_io_qspi_Msk
    | RESETS_RESET_jtag_Msk | RESETS_RESET_pads_bank0_Msk | RESETS_RESET_pads_qspi_Msk
    | RESETS_RESET_pio0_Msk | RESETS_RESET_pio1_Msk | RESETS_RESET_pll_sys_Msk
    | RESETS_RESET_pll_usb_Msk | RESETS_RESET_pwm_Msk | RESETS_RESET_syscfg_Msk
    | RESETS_RESET_sysinfo_Msk | RESETS_RESET_tbman_Msk | RESETS_RESET_timer_Msk;

inline void _cpu_reset()
{
    periph_reset(RESET_MASK);
    periph_reset_done(RESET_DONE_MASK);

    /* Run from the ring oscillator while the crystal and the PLL start, so
     * that neither clk_ref nor clk_sys depends on them. */
    clock_ref_configure_source(CLOCK_XOSC, CLOCK_XOSC, CLOCKS_CLK_REF_CTRL_SRC_rosc_clksrc_ph);
    clock_sys_configure_source(CLOCK_XOSC, CLOCK_XOSC, CLOCKS_CLK_SYS_CTRL_SRC_clk_ref);

    xosc_start(CLOCK_XOSC);
    pll_reset_sys();
    pll_start_sys(PLL_SYS_REF_DIV, PLL_SYS_VCO_FEEDBACK_SCALE, PLL_SYS_POSTDIV1,
                  PLL_SYS_POSTDIV2);

    clock_ref_configure_source(CLOCK_XOSC, CLOCK_XOSC, CLOCKS_CLK_REF_CTRL_SRC_xosc_clksrc);
    clock_sys_configure_aux_source(CLOCK_CORECLOCK, CLOCK_CORECLOCK,
                                   CLOCKS_CLK_SYS_CTRL_AUXSRC_clksrc_pll_sys);
    clock_periph_configure(CLOCK_PERIPH_SOURCE);
}

} // namespace

void cpu_init(void)
{
    cortexm_init();
    _cpu_reset();
    early_init();
    periph_init();
}
