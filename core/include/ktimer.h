/*
 * Kernel time: a 64-bit microsecond clock and software timers.
 *
 * The clock is the TIMER block's 64-bit counter, read without a torn read
 * across its two halves. One alarm channel belongs to the kernel (see
 * ktimer_arch.h) and serves a list of software timers sorted by due time:
 * only the first one is armed in the hardware, so while nothing is due no
 * timer interrupt fires (no periodic tick). Timer callbacks run in
 * interrupt context, in due order; timers with the same due time run in the
 * order they were set.
 *
 * Timeouts of the blocking calls are relative durations in microseconds
 * (uint32_t): KTIMER_NO_WAIT (0) never blocks, KTIMER_FOREVER (the largest
 * value) waits without a time limit, anything between waits at most that
 * long. A blocking call that runs out of time returns -ETIMEDOUT; one that
 * could not complete at once without waiting returns -EAGAIN.
 */
#ifndef KTIMER_H
#define KTIMER_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Timeout: do not wait at all. */
#define KTIMER_NO_WAIT ((uint32_t)0)
/** Timeout: wait as long as it takes. */
#define KTIMER_FOREVER ((uint32_t)UINT32_MAX)

/** Callback of a software timer, run in interrupt context. */
typedef void (*ktimer_cb_t)(void *arg);

/**
 * A software timer. Initialise with KTIMER_INIT or ktimer_init; the kernel
 * links it into its sorted list while it is set. The fields are the
 * kernel's: read them only through the functions below. Word-aligned only
 * (packed), so that a thread's control block, which holds one, stays so.
 */
typedef struct __attribute__((packed, aligned(4))) ktimer {
    struct ktimer *next;   /**< next in the list; null while not set */
    struct ktimer *prev;   /**< previous in the list (the list head for the first) */
    uint64_t due;          /**< absolute due time, µs of ktimer_now_us */
    uint32_t period;       /**< 0: one-shot; else re-set period_us after each expiry */
    ktimer_cb_t callback;  /**< run at expiry, in interrupt context */
    void *arg;             /**< handed to callback */
} ktimer_t;

/** Static initialiser of a timer that is not set. */
#define KTIMER_INIT(cb, cb_arg) { NULL, NULL, 0, 0, (cb), (cb_arg) }

/**
 * Microseconds of the kernel's clock, 64 bits: it does not wrap in the life
 * of the board. The clock starts with the first use of kernel time (a
 * sleep, a timeout, a timer or this call). Callable from anywhere.
 */
uint64_t ktimer_now_us(void);

/** Give a timer its callback; it is not set afterwards. */
void ktimer_init(ktimer_t *timer, ktimer_cb_t callback, void *arg);

/**
 * Set `timer` to expire at the absolute time `due_us`, and then every
 * `period_us` after that when `period_us` is not 0. A timer already set is
 * moved. A due time in the past expires at once (from the timer interrupt).
 * Callable from threads and handlers. Returns 0, or -EINVAL for a timer
 * without a callback.
 */
int ktimer_set_at(ktimer_t *timer, uint64_t due_us, uint32_t period_us);

/** The same, `delay_us` from now. */
int ktimer_set(ktimer_t *timer, uint32_t delay_us, uint32_t period_us);

/**
 * Take `timer` out of the list: it does not expire (again). Callable from
 * threads, handlers and the timer's own callback. Returns true when it was
 * set.
 */
bool ktimer_remove(ktimer_t *timer);

/** Whether `timer` is set. */
static inline bool ktimer_is_set(const ktimer_t *timer)
{
    return timer->next != NULL;
}

/**
 * Sleep for `duration_us` microseconds (thread context, interrupts
 * unmasked). 0 yields nothing and returns at once.
 */
void ktimer_sleep_us(uint32_t duration_us);

/**
 * Sleep until the absolute time `wake_us` (ktimer_now_us); returns at once
 * if it has passed. A periodic thread that adds its period to the previous
 * wake time has no drift. Thread context, interrupts unmasked.
 */
void ktimer_sleep_until(uint64_t wake_us);

/**
 * Number of timer interrupts the kernel's alarm channel has taken, for
 * measurements and tests.
 */
extern volatile uint32_t ktimer_interrupts;

/** Handler of the kernel's alarm: runs what is due and re-arms for the
 *  next one. Called by the alarm's interrupt handler, once it has
 *  acknowledged the alarm, at the one priority of every device interrupt. */
void ktimer_isr(void);

/** The same with the counter `now` (ktimer_now_us), read by the handler
 *  after the acknowledge. */
void ktimer_isr_at(uint64_t now);

#ifdef __cplusplus
}
#endif

#endif /* KTIMER_H */
