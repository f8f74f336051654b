/*
 * The Raspberry Pi Pico board: its LED and the board initialisation hook.
 */
#ifndef BOARD_H
#define BOARD_H

#include "periph_conf.h"
#include "periph_cpu.h"
#include "rp2040_regs.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The green LED on GPIO 25, lit when the pin drives high. */
#define LED0_PIN    GPIO_PIN(0, 25)
#define LED0_NAME   "LED(Green)"
#define LED0_MASK   (1UL << LED0_PIN)
#define LED0_ON     (SIO->GPIO_OUT_SET = LED0_MASK)
#define LED0_OFF    (SIO->GPIO_OUT_CLR = LED0_MASK)
#define LED0_TOGGLE (SIO->GPIO_OUT_XOR = LED0_MASK)

/** Board start-up hook, called by the reset handler after cpu_init. */
void board_init(void);

#ifdef __cplusplus
}
#endif

#endif /* BOARD_H */
