/*
 * Mutex without owner: a thread that finds it locked waits in the mutex's
 * own priority-ordered queue; unlocking hands the mutex straight to the most
 * important waiter. Any thread or interrupt handler may unlock it, so it also
 * serves as a wake-up signal from interrupt context.
 */
#ifndef MUTEX_H
#define MUTEX_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ktimer.h"
#include "list.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * queue.next encodes the state: null = unlocked, MUTEX_LOCKED = locked with
 * no waiter, anything else = locked, points to the first waiter's rq_entry.
 */
typedef struct {
    list_node_t queue;
} mutex_t;

/** queue.next of a mutex that is locked and has no waiter. */
#define MUTEX_LOCKED ((list_node_t *)-1)

/** Static initialiser of an unlocked mutex. */
#define MUTEX_INIT { { NULL } }
/** Static initialiser of a locked mutex without waiters. */
#define MUTEX_INIT_LOCKED { { MUTEX_LOCKED } }

/** Panic message of a lock that would have to block where no thread can
 *  wait: with interrupts masked or inside an interrupt handler. */
#define MUTEX_LOCK_CANNOT_BLOCK "MUTEX LOCK WOULD BLOCK WITH INTERRUPTS MASKED OR IN A HANDLER"

/**
 * Take the mutex. Returns true once the caller holds it, at once or, with
 * `block`, after waiting; false only without `block` on a locked mutex.
 * Blocking is for thread context with interrupts unmasked: a lock that would
 * block with interrupts masked or in a handler panics (the non-blocking
 * lock and the unlock work there).
 */
bool mutex_lock_internal(mutex_t *mutex, bool block);

/**
 * Take the mutex, waiting at most `timeout` µs (KTIMER_NO_WAIT: not at all,
 * KTIMER_FOREVER: as long as it takes). Returns 0 once the caller holds it,
 * -EAGAIN when it is locked and `timeout` is KTIMER_NO_WAIT, -ETIMEDOUT when
 * the time ran out first. Waiting is for thread context with interrupts
 * unmasked; a wait from a handler or with interrupts masked panics
 * (SCHED_CANNOT_BLOCK).
 */
int mutex_lock_timeout(mutex_t *mutex, uint32_t timeout);

/** Take the mutex, waiting as long as it takes (thread context only). */
static inline void mutex_lock(mutex_t *mutex)
{
    (void)mutex_lock_internal(mutex, true);
}

/**
 * Release the mutex, or hand it to its most important waiter. Unlocking an
 * unlocked mutex does nothing. Callable from interrupt handlers.
 */
void mutex_unlock(mutex_t *mutex);

#ifdef __cplusplus
}
#endif

#endif /* MUTEX_H */
