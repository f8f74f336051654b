/*
 * The TIMER block's 64-bit counter, read without a torn read across its two
 * halves: for the kernel's clock (timer_kernel.cpp) and for the kernel
 * alarm's handler (timer.cpp), which reads it in line.
 */
#ifndef TIMER_COUNTER_H
#define TIMER_COUNTER_H

#include <stdint.h>

#include "rp2040_regs.h"

/* The raw halves, high word read again: equal means the low word was read
 * within that high word. From anywhere. */
static inline __attribute__((always_inline)) uint64_t timer_counter_read(const TIMER_Type *timer)
{
    uint32_t high = timer->TIMERAWH;
    for (;;) {
        const uint32_t low = timer->TIMERAWL;
        const uint32_t again = timer->TIMERAWH;
        if (again == high) {
            return (static_cast<uint64_t>(high) << 32) | low;
        }
        high = again;
    }
}

/* The latched pair: reading TIMELR latches the high word, which TIMEHR
 * then returns, in two reads and no retry. A read of TIMELR by anyone else
 * between the two would change that latch, so this has one reader only,
 * the kernel alarm's handler (timer.cpp), which no other handler that
 * reads the counter can interrupt; everything else reads the raw halves. */
static inline __attribute__((always_inline)) uint64_t timer_counter_read_latched(const TIMER_Type *timer)
{
    const uint32_t low = timer->TIMELR;
    return (static_cast<uint64_t>(timer->TIMEHR) << 32) | low;
}

#endif /* TIMER_COUNTER_H */
