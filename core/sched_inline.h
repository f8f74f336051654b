/*
 * The scheduler's queue primitive and switch request as inline functions,
 * for the kernel's own hot paths (sched.cpp, and the mutex's wake-up).
 * Private to core/.
 */
#ifndef SCHED_INLINE_H
#define SCHED_INLINE_H

#include <stdint.h>

#include "clist.h"
#include "irq.h"
#include "sched.h"
#include "thread.h"
#include "thread_arch.h"

/**
 * Append a thread that is on no run queue at the tail of its priority's
 * queue and mark that queue non-empty. Call with interrupts masked.
 */
static inline void sched_runqueue_push(thread_t *thread)
{
    const unsigned priority = thread->priority;
    clist_rpush(&sched_runqueues[priority], &thread->rq_entry);
    runqueue_bitcache |= 1UL << priority;
}

/**
 * A thread of priority `other_prio` has just become runnable: request a
 * context switch if it should preempt the active thread (sched_switch).
 */
static inline void sched_switch_inline(uint16_t other_prio)
{
    /* With no active thread (the last one ended while another still waits)
     * nothing can be preempted, but a decision is still due. */
    const thread_t *active = thread_get_active();
    if (active && active->status >= STATUS_ON_RUNQUEUE && other_prio >= active->priority) {
        return;
    }
    if (irq_is_in()) {
        sched_context_switch_request = 1;
    }
    else {
        thread_yield_higher();
    }
}

#endif /* SCHED_INLINE_H */
