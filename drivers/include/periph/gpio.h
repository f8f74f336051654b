/*
 * General purpose I/O pins of the user bank.
 */
#ifndef PERIPH_GPIO_H
#define PERIPH_GPIO_H

#include "periph_cpu.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Makes @p pin a software-controlled input or push-pull output; an output
 * starts driving low. The pin number is asserted to be below GPIO_PIN_NUMOF.
 *
 * @return 0, or -ENOTSUP for an open-drain or unknown mode (the pin's output
 *         is then disabled and its level low, its pad and function unchanged)
 */
int gpio_init(gpio_t pin, gpio_mode_t mode);

#ifdef __cplusplus
}
#endif

#endif /* PERIPH_GPIO_H */
