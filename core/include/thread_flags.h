/*
 * Thread flags: 16 event bits per thread (thread_t::flags). Anyone sets
 * them, threads and handlers alike; only the thread itself waits for them,
 * for any or for all of a mask, and takes the bits it waited for.
 */
#ifndef THREAD_FLAGS_H
#define THREAD_FLAGS_H

#include <stdint.h>

#include "kernel_types.h"
#include "ktimer.h"
#include "thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Set `mask` in thread `pid`'s flags; wakes it if that completes its wait.
 * From threads and handlers. Returns 0, or -ESRCH when there is no thread
 * `pid`.
 */
int thread_flags_set(kernel_pid_t pid, thread_flags_t mask);

/**
 * Wait until any bit of `mask` is set in the caller's flags, at most
 * `timeout` µs; take (clear) the bits of `mask` that are set and return
 * them (> 0). Returns -EAGAIN (KTIMER_NO_WAIT, none set), -ETIMEDOUT, or
 * -EINVAL for an empty mask. Waiting is for thread context only.
 */
int thread_flags_wait_any(thread_flags_t mask, uint32_t timeout);

/** The same, until every bit of `mask` is set; returns `mask`. */
int thread_flags_wait_all(thread_flags_t mask, uint32_t timeout);

/** Clear `mask` in the caller's flags; returns those of them that were set. */
thread_flags_t thread_flags_clear(thread_flags_t mask);

#ifdef __cplusplus
}
#endif

#endif /* THREAD_FLAGS_H */
