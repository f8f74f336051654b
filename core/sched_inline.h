/*
 * The scheduler's queue primitive and switch request as inline functions,
 * for the kernel's own hot paths (sched.cpp, and the mutex's wake-up).
 * Private to core/.
 */
#ifndef SCHED_INLINE_H
#define SCHED_INLINE_H

#include <stddef.h>
#include <stdint.h>

#include "clist.h"
#include "irq.h"
#include "sched.h"
#include "thread.h"
#include "thread_arch.h"

#ifdef THREAD_ARCH_DEFINES_SCHED_STATE
/**
 * The scheduler's variables that the context switch uses, as the one block
 * the platform defines them in: from one base register the hot paths reach
 * the active thread, the run queues and their mask, where the named
 * variables would cost a literal load each.
 */
struct sched_state_t {
    volatile thread_t *active;                  /* sched_active_thread */
    volatile unsigned int request;              /* sched_context_switch_request */
    uint32_t bitcache;                          /* runqueue_bitcache */
    volatile kernel_pid_t pid;                  /* sched_active_pid */
    uint16_t reserved;
    clist_node_t runqueues[SCHED_PRIO_LEVELS];  /* sched_runqueues */
};
static_assert(offsetof(sched_state_t, active) == THREAD_ARCH_SCHED_ACTIVE);
static_assert(offsetof(sched_state_t, request) == THREAD_ARCH_SCHED_REQUEST);
static_assert(offsetof(sched_state_t, bitcache) == THREAD_ARCH_SCHED_BITCACHE);
static_assert(offsetof(sched_state_t, pid) == THREAD_ARCH_SCHED_PID);
static_assert(offsetof(sched_state_t, runqueues) == THREAD_ARCH_SCHED_QUEUES);
static_assert(SCHED_PRIO_LEVELS == THREAD_ARCH_PRIO_LEVELS);

/**
 * The block, from the address of its first variable. The empty asm hides
 * where the pointer comes from, so the compiler takes every access through
 * it as one to memory the named variables may share: it neither caches a
 * named variable across such an access nor the other way round.
 */
static inline sched_state_t *sched_state(void)
{
    void *block = &sched_active_thread;
    __asm__("" : "+l"(block));
    return static_cast<sched_state_t *>(block);
}
#else
/** Where the variables are separate: the same view of them, by reference. */
struct sched_state_t {
    volatile thread_t *&active;
    volatile unsigned int &request;
    uint32_t &bitcache;
    clist_node_t (&runqueues)[SCHED_PRIO_LEVELS];
};

static inline sched_state_t *sched_state(void)
{
    static constinit sched_state_t view{sched_active_thread, sched_context_switch_request,
                                        runqueue_bitcache, sched_runqueues};
    return &view;
}
#endif

/**
 * Append a thread that is on no run queue (its `rq_entry`, its `priority`)
 * at the tail of its priority's queue and mark that queue non-empty. Call
 * with interrupts masked.
 */
static inline void sched_runqueue_push(sched_state_t *sched, clist_node_t *rq_entry, unsigned priority)
{
    sched->bitcache |= 1UL << priority;
    clist_rpush(&sched->runqueues[priority], rq_entry);
}

/**
 * Whether a thread of priority `other_prio` that has just become runnable
 * should preempt the active thread. With no active thread (the last one
 * ended while another still waits) nothing can be preempted, but a decision
 * is still due. The priority is tested first: a more important thread
 * preempts whatever the active one's state.
 */
static inline bool sched_preempts(const sched_state_t *sched, unsigned other_prio)
{
    const thread_t *active = (const thread_t *)(uintptr_t)sched->active;
    return !(active && other_prio >= active->priority && active->status >= STATUS_ON_RUNQUEUE);
}

/**
 * Request a context switch if a thread of priority `other_prio` that has
 * just become runnable should preempt the active thread (sched_switch): a
 * handler defers it to its end through the switch request.
 */
static inline void sched_switch_inline(sched_state_t *sched, unsigned other_prio)
{
    if (!sched_preempts(sched, other_prio)) {
        return;
    }
    if (irq_is_in()) {
        sched->request = 1;
    }
    else {
        thread_yield_higher();
    }
}

#endif /* SCHED_INLINE_H */
