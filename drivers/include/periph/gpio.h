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

/** Edges that raise a pin's interrupt (gpio_init_int). */
typedef enum {
    GPIO_FALLING = 1, /**< high to low */
    GPIO_RISING = 2,  /**< low to high */
    GPIO_BOTH = 3,    /**< either */
} gpio_flank_t;

/** Pin interrupt callback, run in interrupt context with its argument. */
typedef void (*gpio_cb_t)(void *arg);

/** The level on @p pin: 0 or 1 (inputs and outputs alike). Callable anywhere. */
int gpio_read(gpio_t pin);

/** Drive an output @p pin high (@p value non-zero) or low. Callable anywhere. */
void gpio_write(gpio_t pin, int value);

/** Drive an output @p pin high. */
void gpio_set(gpio_t pin);

/** Drive an output @p pin low. */
void gpio_clear(gpio_t pin);

/** Invert an output @p pin. */
void gpio_toggle(gpio_t pin);

/**
 * gpio_init with an input @p mode, then call @p cb (@p arg) in interrupt
 * context on every @p flank of the pin, from now on. Thread context.
 *
 * @return 0, or -ENOTSUP for an output or open-drain mode (no interrupt
 *         set up), -EINVAL for a bad flank or a null callback
 */
int gpio_init_int(gpio_t pin, gpio_mode_t mode, gpio_flank_t flank, gpio_cb_t cb, void *arg);

/** Let @p pin's interrupt call its callback again. */
void gpio_irq_enable(gpio_t pin);

/** Keep @p pin's interrupt from calling its callback; edges meanwhile are dropped. */
void gpio_irq_disable(gpio_t pin);

#ifdef __cplusplus
}
#endif

#endif /* PERIPH_GPIO_H */
