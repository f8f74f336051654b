/*
 * Counting semaphore: a count of available units up to a maximum and a
 * priority-ordered queue of threads waiting for one. A post hands its unit
 * straight to the most important waiter (first come, first served among
 * equals), else adds it to the count.
 */
#ifndef SEMA_H
#define SEMA_H

#include <stdint.h>

#include "ktimer.h"
#include "list.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Marks an initialised semaphore: a zeroed one is refused (-EINVAL). */
#define SEMA_MAGIC 0x53454d41UL

typedef struct {
    list_node_t waiters; /**< threads waiting, most important first */
    unsigned count;      /**< units available */
    unsigned max;        /**< largest count */
    uint32_t magic;      /**< SEMA_MAGIC once initialised */
} sema_t;

/** Static initialiser: `count` units available, at most `max`. */
#define SEMA_INIT(count, max) { { NULL }, (count), (max), SEMA_MAGIC }

/** Initialise; returns 0, or -EINVAL for max 0 or count above max. */
int sema_init(sema_t *sema, unsigned count, unsigned max);

/**
 * Release one unit: to the most important waiter, or to the count. From
 * threads and handlers. Returns 0, -EOVERFLOW when the count is at its
 * maximum (nothing changes), -EINVAL for an uninitialised semaphore.
 */
int sema_post(sema_t *sema);

/**
 * Take one unit, waiting at most `timeout` µs for it (ktimer.h). Returns 0,
 * -EAGAIN (KTIMER_NO_WAIT and none available), -ETIMEDOUT, or -EINVAL for
 * an uninitialised semaphore. Only KTIMER_NO_WAIT may be used from a
 * handler or with interrupts masked: waiting there panics.
 */
int sema_wait(sema_t *sema, uint32_t timeout);

/** Units available now. */
unsigned sema_count(const sema_t *sema);

#ifdef __cplusplus
}
#endif

#endif /* SEMA_H */
