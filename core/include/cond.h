/*
 * Condition variable: threads wait on it with a mutex (mutex.h) that they
 * hold; the wait releases the mutex and takes it again before returning.
 * Signal wakes the most important waiter, broadcast every waiter.
 */
#ifndef COND_H
#define COND_H

#include <stdint.h>

#include "ktimer.h"
#include "list.h"
#include "mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Marks an initialised condition variable: a zeroed one is refused. */
#define COND_MAGIC 0x434f4e44UL

typedef struct {
    list_node_t waiters; /**< threads waiting, most important first */
    uint32_t magic;      /**< COND_MAGIC once initialised */
} cond_t;

/** Static initialiser. */
#define COND_INIT { { NULL }, COND_MAGIC }

/** Initialise; returns 0 (-EINVAL for null). */
int cond_init(cond_t *cond);

/**
 * Release `mutex` (held by the caller) and wait at most `timeout` µs for a
 * signal, then take `mutex` again, however the wait ended. Returns 0 when
 * signalled, -ETIMEDOUT, -EAGAIN (KTIMER_NO_WAIT: the mutex is released and
 * taken again at once), -EINVAL (uninitialised; the mutex is kept). Thread
 * context only.
 */
int cond_wait(cond_t *cond, mutex_t *mutex, uint32_t timeout);

/** Wake the most important waiter. From threads and handlers; 0 or -EINVAL. */
int cond_signal(cond_t *cond);

/** Wake every waiter. From threads and handlers; 0 or -EINVAL. */
int cond_broadcast(cond_t *cond);

#ifdef __cplusplus
}
#endif

#endif /* COND_H */
