/*
 * Board LEDs.
 */
#ifndef LED_H
#define LED_H

#include "board.h"
#include "periph/gpio.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Makes LED @p x's pin an output and switches the LED off. */
#define LED_INIT(x)                           \
    do {                                      \
        (void)gpio_init(LED##x##_PIN, GPIO_OUT); \
        LED##x##_OFF;                         \
    } while (0)

/**
 * Brings up the board LEDs, all off. Weak: a board may replace it.
 * Runs first in early_init, before the console exists.
 */
void led_init(void);

#ifdef __cplusplus
}
#endif

#endif /* LED_H */
