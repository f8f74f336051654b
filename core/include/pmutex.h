/*
 * Owned mutex with priority inheritance. Only its holder unlocks it; while
 * threads wait for it, the holder runs at the priority of its most
 * important waiter, also through chains (a holder waiting for another owned
 * mutex lends that priority on to the other's holder), until it unlocks.
 * With several held, the holder keeps the highest priority any of them
 * lends. The recursive form may be locked again by its holder, and is
 * released by as many unlocks. Threads only: the ownerless mutex (mutex.h)
 * stays the signal from handlers to threads.
 */
#ifndef PMUTEX_H
#define PMUTEX_H

#include <stdbool.h>
#include <stdint.h>

#include "ktimer.h"
#include "list.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Marks an initialised owned mutex: a zeroed one is refused (-EINVAL). */
#define PMUTEX_MAGIC 0x504d5458UL

struct _thread;

typedef struct pmutex {
    list_node_t waiters;         /**< threads waiting, most important first */
    struct _thread *owner;       /**< holder, or null */
    struct pmutex *next_held;    /**< the holder's other held mutexes (thread_t::held) */
    uint16_t depth;              /**< locks of the holder (1 unless recursive) */
    uint8_t recursive;           /**< non-zero: the holder may lock again */
    uint8_t reserved;
    uint32_t magic;              /**< PMUTEX_MAGIC once initialised */
} pmutex_t;

/** Static initialisers: unlocked, plain or recursive. */
#define PMUTEX_INIT { { NULL }, NULL, NULL, 0, 0, 0, PMUTEX_MAGIC }
#define PMUTEX_INIT_RECURSIVE { { NULL }, NULL, NULL, 0, 1, 0, PMUTEX_MAGIC }

/** Initialise, unlocked; returns 0 (-EINVAL for null). */
int pmutex_init(pmutex_t *mutex, bool recursive);

/**
 * Take the mutex, waiting at most `timeout` µs. Returns 0 once held,
 * -EAGAIN (KTIMER_NO_WAIT and held by another), -ETIMEDOUT, -EDEADLK when
 * the caller holds the plain form already, -EINVAL (uninitialised, or from
 * a handler). Waiting is for thread context only.
 */
int pmutex_lock(pmutex_t *mutex, uint32_t timeout);

/**
 * Release the mutex (once, for the recursive form): hand it to the most
 * important waiter and give up what it lent. Returns 0, -EPERM when the
 * caller does not hold it (nothing changes), -EINVAL (uninitialised).
 */
int pmutex_unlock(pmutex_t *mutex);

#ifdef __cplusplus
}
#endif

#endif /* PMUTEX_H */
