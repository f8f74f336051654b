/*
 * Timer devices with periodic alarm channels.
 */
#ifndef PERIPH_TIMER_H
#define PERIPH_TIMER_H

#include <stdint.h>

#include "periph_conf.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Timer device index. */
typedef uint_fast8_t tim_t;

#define TIMER_DEV(x) ((tim_t)(x))
#define TIMER_UNDEF  ((tim_t)UINT_FAST8_MAX)

/** Alarm callback, run in interrupt context with the channel that matched. */
typedef void (*timer_cb_t)(void *arg, int channel);

/** Flags of timer_set_periodic. */
#define TIM_FLAG_RESET_ON_SET   (0x01) /**< zero the counter before arming */
#define TIM_FLAG_RESET_ON_MATCH (0x02) /**< zero the counter at every match */
#define TIM_FLAG_SET_STOPPED    (0x04) /**< pause the counter until timer_start */

/**
 * Initialises timer @p dev at @p freq Hz (only 1 MHz is supported, asserted)
 * with the callback @p cb and its argument @p arg. The block is reset: the
 * counter runs from 0 and no alarm is armed.
 *
 * @return 0, or -ENODEV for a device the board does not have
 */
int timer_init(tim_t dev, uint32_t freq, timer_cb_t cb, void *arg);

/**
 * Arms a periodic alarm on @p channel at the absolute counter value @p value.
 *
 * @return 0, -ENODEV for a bad device, -EINVAL for a bad channel
 */
int timer_set_periodic(tim_t dev, int channel, unsigned int value, uint8_t flags);

/**
 * Channel of timer 0 that belongs to the kernel's time (ktimer.h) in an
 * image that uses it; the driver's callers keep the others there, and must
 * not reset, pause or re-initialise the counter, which is the kernel's clock.
 */
#define TIMER_KERNEL_CHANNEL 3

/**
 * Starts the counter's tick and enables the kernel channel's interrupt,
 * leaving the counter and the other channels as they are. Called once by
 * the kernel's time.
 */
void timer_kernel_channel_init(void);

/** Resumes the counter of @p dev. */
void timer_start(tim_t dev);

/** Pauses the counter of @p dev; armed alarms stay armed. */
void timer_stop(tim_t dev);

#ifdef __cplusplus
}
#endif

#endif /* PERIPH_TIMER_H */
