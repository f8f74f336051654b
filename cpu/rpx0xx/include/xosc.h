/*
 * Crystal oscillator (XOSC) of the RP2040.
 */
#ifndef XOSC_H
#define XOSC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Starts the crystal oscillator and waits until it is stable. @p f_ref is the
 * crystal frequency in Hz; only the board's 12 MHz crystal is accepted
 * (asserted).
 */
void xosc_start(uint32_t f_ref);

#ifdef __cplusplus
}

/**
 * XOSC STARTUP.DELAY for a crystal of @p f_crystal_mhz MHz that needs
 * @p t_stable_ms milliseconds to settle: the delay counts in units of 256
 * crystal cycles, rounded up so the wait is never shorter than asked.
 */
extern "C" constexpr uint32_t _xosc_conf_sartup_delay(uint32_t f_crystal_mhz,
                                                  uint32_t t_stable_ms)
{
    return (f_crystal_mhz * 1000U * t_stable_ms + 255U) / 256U;
}
#endif

#endif /* XOSC_H */
