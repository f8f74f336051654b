/*
 * Phase-locked loops of the RP2040. Output = CLOCK_XOSC / ref_div
 * * vco_feedback_scale / post_div_1 / post_div_2.
 */
#ifndef PLL_H
#define PLL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Divider ranges this system accepts; the reference divider is fixed at 1. */
#define PLL_REF_DIV_MIN             (1U)
#define PLL_REF_DIV_MAX             (1U)
#define PLL_VCO_FEEDBACK_SCALE_MIN  (16U)
#define PLL_VCO_FEEDBACK_SCALE_MAX  (320U)
#define PLL_POSTDIV_MIN             (1U)
#define PLL_POSTDIV_MAX             (7U)

/** Pulses the reset of the system PLL. */
void pll_reset_sys(void);

/**
 * Programs and starts the system PLL, waiting for its lock before the post
 * dividers are powered. Dividers out of range fail an assertion.
 */
void pll_start_sys(uint8_t ref_div, uint16_t vco_feedback_scale,
                   uint8_t post_div_1, uint8_t post_div_2);

/** Pulses the reset of the USB PLL. */
void pll_reset_usb(void);

/** Programs and starts the USB PLL, as pll_start_sys does the system PLL. */
void pll_start_usb(uint8_t ref_div, uint16_t vco_feedback_scale,
                   uint8_t post_div_1, uint8_t post_div_2);

#ifdef __cplusplus
}
#endif

#endif /* PLL_H */
