/*
 * Spinlocks: sections that exclude the other core as well as the local
 * core's interrupts, for state both cores share.
 *
 * The SIO's 32 hardware spinlocks are shared by the cores: a read of
 * SPINLOCKn claims lock n and reads nonzero if it was free, zero if it was
 * already held (by either core); a write releases it. spinlock_lock masks
 * interrupts on the local core first, so a handler of this core cannot spin
 * on a lock its own interrupted code holds, then spins until the claim
 * succeeds. Sections are short: the other core spins meanwhile.
 *
 * A lock is not recursive and has no owner: lock n twice on one core and it
 * spins for ever. The system itself claims none: all 32 are the
 * application's to number.
 */
#ifndef SPINLOCK_H
#define SPINLOCK_H

#include <stdbool.h>
#include <stdint.h>

#include "irq_arch.h"
#include "rp2040_regs.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Memory barrier: accesses before it complete before those after it. */
static inline __attribute__((always_inline)) void spinlock_barrier(void)
{
    __asm__ volatile("dmb" : : : "memory");
}

/**
 * Try once to claim lock `num` (0..31) with this core's interrupts masked.
 * On success returns true and the previous mask in `*state` (for
 * spinlock_unlock); on failure the mask is as it was and false returns.
 */
static inline __attribute__((always_inline)) bool spinlock_trylock(unsigned num, unsigned *state)
{
    const unsigned saved = irq_disable();
    if (SIO_SPINLOCK[num % SIO_SPINLOCK_NUMOF] != 0) {
        spinlock_barrier();
        *state = saved;
        return true;
    }
    irq_restore(saved);
    return false;
}

/**
 * Claim lock `num` (0..31): mask this core's interrupts, then spin until
 * the claim succeeds. Returns the previous mask, for spinlock_unlock.
 */
static inline __attribute__((always_inline)) unsigned spinlock_lock(unsigned num)
{
    const unsigned state = irq_disable();
    while (SIO_SPINLOCK[num % SIO_SPINLOCK_NUMOF] == 0) {
    }
    spinlock_barrier();
    return state;
}

/** Release lock `num` and restore the mask spinlock_lock returned. */
static inline __attribute__((always_inline)) void spinlock_unlock(unsigned num, unsigned state)
{
    spinlock_barrier();
    SIO_SPINLOCK[num % SIO_SPINLOCK_NUMOF] = 0;
    irq_restore(state);
}

/** True while lock `num` is held by either core (a look, no claim). */
static inline __attribute__((always_inline)) bool spinlock_is_locked(unsigned num)
{
    return (SIO_FIFO->SPINLOCK_ST >> (num % SIO_SPINLOCK_NUMOF)) & 1U;
}

#ifdef __cplusplus
}
#endif

#endif /* SPINLOCK_H */
