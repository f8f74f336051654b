/*
 * Peripheral configuration of the board: clock tree, timer and UART tables.
 */
#ifndef PERIPH_CONF_H
#define PERIPH_CONF_H

#include <stdint.h>

#include "cpu_conf.h"
#include "periph_cpu.h"
#include "rp2040_regs.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef MHZ
#define MHZ(x) ((x) * 1000000UL)
#endif

/* Clock tree ------------------------------------------------------------- */

/** The board's crystal, and the range the chip's oscillator supports. */
#define CLOCK_XOSC     MHZ(12)
#define CLOCK_XOSC_MIN MHZ(5)
#define CLOCK_XOSC_MAX MHZ(15)

/** System PLL: 12 MHz * 125 = 1500 MHz VCO, / 6 / 2 = 125 MHz. */
#define PLL_SYS_REF_DIV            1
#define PLL_SYS_VCO_FEEDBACK_SCALE 125
#define PLL_SYS_POSTDIV1           6
#define PLL_SYS_POSTDIV2           2

/** USB PLL: 12 MHz * 120 = 1440 MHz VCO (within 750..1600 MHz), / 6 / 5 = 48 MHz
 *  for clk_usb; the USB device driver starts it. */
#define PLL_USB_REF_DIV            1
#define PLL_USB_VCO_FEEDBACK_SCALE 120
#define PLL_USB_POSTDIV1           6
#define PLL_USB_POSTDIV2           5

/** Output of a PLL fed by the crystal through a reference divider of 1. */
#define PLL_CLOCK(vco_feedback, postdiv1, postdiv2) \
    (CLOCK_XOSC * (vco_feedback) / (postdiv1) / (postdiv2))

#define CLOCK_CORECLOCK \
    PLL_CLOCK(PLL_SYS_VCO_FEEDBACK_SCALE, PLL_SYS_POSTDIV1, PLL_SYS_POSTDIV2)
#define CLOCK_PERIPH        CLOCK_CORECLOCK
#define CLOCK_PERIPH_SOURCE CLOCKS_CLK_PERI_CTRL_AUXSRC_clk_sys

/* Timer ------------------------------------------------------------------ */

static const timer_channel_conf_t timer0_channel_config[] = {
    { .irqn = TIMER_IRQ_0_IRQn },
    { .irqn = TIMER_IRQ_1_IRQn },
    { .irqn = TIMER_IRQ_2_IRQn },
    { .irqn = TIMER_IRQ_3_IRQn },
};

static const timer_conf_t timer_config[] = {
    {
        .dev = TIMER,
        .ch = timer0_channel_config,
        .ch_numof = sizeof(timer0_channel_config) / sizeof(timer0_channel_config[0]),
    },
};

#define TIMER_NUMOF (sizeof(timer_config) / sizeof(timer_config[0]))

/* UART ------------------------------------------------------------------- */

static const uart_conf_t uart_config[] = {
    {
        .dev = UART0,
        .rx_pin = GPIO_PIN(0, 1),
        .tx_pin = GPIO_PIN(0, 0),
        .irqn = UART0_IRQ_IRQn,
    },
    {
        .dev = UART1,
        .rx_pin = GPIO_PIN(0, 9),
        .tx_pin = GPIO_PIN(0, 8),
        .irqn = UART1_IRQ_IRQn,
    },
};

#define UART_NUMOF (sizeof(uart_config) / sizeof(uart_config[0]))

#ifdef __cplusplus
}
#endif

#endif /* PERIPH_CONF_H */
