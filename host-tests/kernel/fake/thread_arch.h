/*
 * Host stand-in for the context switch request: counts the requests instead
 * of pending PendSV. Tests take the scheduling decision themselves.
 */
#ifndef THREAD_ARCH_H
#define THREAD_ARCH_H

#include "sched.h"

#ifdef __cplusplus
extern "C" {
#endif

extern unsigned int fake_yield_requests;

static inline void thread_yield_higher(void)
{
    ++fake_yield_requests;
}

/* The kernel's switch from a thread: on the host, a request like the other. */
static inline void thread_arch_switch(void)
{
    ++fake_yield_requests;
}

static inline void thread_arch_switch_unmasked(void)
{
    ++fake_yield_requests;
}

static inline void cortexm_isr_end(void)
{
    if (sched_context_switch_request) {
        thread_yield_higher();
    }
}

#ifdef __cplusplus
}
#endif

#endif /* THREAD_ARCH_H */
