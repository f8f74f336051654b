/*
 * Crystal oscillator start-up.
 */
#include "xosc.h"

#include "assert.h"
#include "periph_conf.h"
#include "rp2040_regs.h"

namespace {

/* Settling time given to the crystal before the oscillator reports stable. */
constexpr uint32_t XOSC_STABLE_MS = 1;

} // namespace

void xosc_start(uint32_t f_ref)
{
    /* the start-up delay below is worked out for the board's crystal only */
    assert(f_ref == CLOCK_XOSC);
    io_reg_write_dont_corrupt(&XOSC->STARTUP,
                              _xosc_conf_sartup_delay(CLOCK_XOSC / MHZ(1), XOSC_STABLE_MS)
                                  << XOSC_STARTUP_DELAY_Pos,
                              XOSC_STARTUP_DELAY_Msk);
    /* FREQ_RANGE keeps its reset value, the 1-15 MHz range */
    io_reg_write_dont_corrupt(&XOSC->CTRL, XOSC_CTRL_ENABLE_ENABLE << XOSC_CTRL_ENABLE_Pos,
                              XOSC_CTRL_ENABLE_Msk);
    while (!(XOSC->STATUS & XOSC_STATUS_STABLE_Msk)) {
    }
}
