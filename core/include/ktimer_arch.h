/*
 * What the kernel's time needs of the chip: the 64-bit counter and one alarm
 * channel of its own. Implemented by the platform (on the RP2040 in
 * cpu/rpx0xx/periph/timer_kernel.cpp, on the host by the tests' fake).
 */
#ifndef KTIMER_ARCH_H
#define KTIMER_ARCH_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Start the counter's tick and enable the kernel's alarm interrupt; once,
 *  before the first of the calls below. */
void ktimer_arch_init(void);

/** The counter, 64 bits, read without a torn read. */
uint64_t ktimer_arch_now(void);

/**
 * Make the alarm interrupt come at `due` (counter value), or at once if it
 * has passed by the time the alarm is armed; `now` is the counter read
 * just before. A due time more than 2^31 µs away may interrupt early, at a
 * time the kernel then re-arms from. Once the interrupt has come, nothing
 * is armed until the next call: a match disarms the alarm, and an
 * interrupt made at once disarms it first. Called with interrupts masked.
 */
void ktimer_arch_arm(uint64_t due, uint64_t now);

/** No alarm interrupt until the next ktimer_arch_arm. Interrupts masked. */
void ktimer_arch_disarm(void);

#ifdef __cplusplus
}
#endif

#endif /* KTIMER_ARCH_H */
