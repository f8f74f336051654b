/*
 * The scheduler's queue primitive and switch request as inline functions,
 * for the kernel's own hot paths (sched.cpp, and the mutex's wake-up).
 * Private to core/.
 */
#ifndef SCHED_INLINE_H
#define SCHED_INLINE_H

#include <stddef.h>
#include <stdint.h>

#include "bitarithm.h"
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
    thread_t *next;                             /* sched_next_thread */
};
static_assert(offsetof(sched_state_t, active) == THREAD_ARCH_SCHED_ACTIVE);
static_assert(offsetof(sched_state_t, request) == THREAD_ARCH_SCHED_REQUEST);
static_assert(offsetof(sched_state_t, bitcache) == THREAD_ARCH_SCHED_BITCACHE);
static_assert(offsetof(sched_state_t, pid) == THREAD_ARCH_SCHED_PID);
static_assert(offsetof(sched_state_t, runqueues) == THREAD_ARCH_SCHED_QUEUES);
static_assert(offsetof(sched_state_t, next) == THREAD_ARCH_SCHED_NEXT);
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
    thread_t *&next;
};

static inline sched_state_t *sched_state(void)
{
    static constinit sched_state_t view{sched_active_thread, sched_context_switch_request,
                                        runqueue_bitcache, sched_runqueues, sched_next_thread};
    return &view;
}
#endif

/**
 * The first thread of the most important non-empty run queue, or null when
 * no thread is runnable: what sched_next_thread must hold. Call with
 * interrupts masked.
 */
static inline __attribute__((always_inline)) thread_t *sched_first_ready(const sched_state_t *sched)
{
    const uint32_t mask = sched->bitcache;
    if (mask == 0) {
        return nullptr;
    }
    const clist_node_t *last = sched->runqueues[bitarithm_lsb(mask)].next;
    return container_of(last->next, thread_t, rq_entry);
}

/**
 * The wake primitive: a thread that is on no run queue becomes runnable
 * (pending, at the tail of its priority's queue), and the next-thread choice
 * follows. Every service that wakes a thread comes through here, with
 * interrupts masked; the caller then asks for the decision with
 * sched_switch_inline once it has unmasked.
 */
static inline __attribute__((always_inline)) void sched_make_ready(sched_state_t *sched, thread_t *thread)
{
    const unsigned priority = thread->priority;
    thread->status = STATUS_PENDING;
    sched->bitcache |= 1UL << priority;
    clist_rpush(&sched->runqueues[priority], &thread->rq_entry);
    const thread_t *next = sched->next;
    if (next == nullptr || priority < next->priority) {
        sched->next = thread;
    }
}

/**
 * Take `thread` off its run queue if it is the first of it, without a walk;
 * false (nothing done) when it is not. The next-thread choice is the
 * caller's. Call with interrupts masked.
 */
static inline __attribute__((always_inline)) bool sched_unlink_first(sched_state_t *sched, thread_t *thread)
{
    clist_node_t *queue = &sched->runqueues[thread->priority];
    clist_node_t *last = queue->next;
    if (last->next != &thread->rq_entry) {
        return false;
    }
    if (last == &thread->rq_entry) {
        queue->next = nullptr;
        sched->bitcache &= ~(1UL << thread->priority);
    }
    else {
        last->next = thread->rq_entry.next;
    }
    return true;
}

/**
 * The active thread `me`, running and so the first of its run queue,
 * leaves it and takes the blocked state `status`; the next-thread choice
 * follows. The blocking services' short form of sched_set_status. Call
 * with interrupts masked.
 */
static inline __attribute__((always_inline)) void sched_block_active(sched_state_t *sched, thread_t *me,
                                                                    thread_status_t status)
{
    const unsigned priority = me->priority;
    clist_node_t *const queue = &sched->runqueues[priority];
    clist_node_t *const last = queue->next;
    if (last->next != &me->rq_entry) {
        /* not at the head (a time slice moved it): the general way */
        sched_set_status(me, status);
        return;
    }
    me->status = status;
    /* The choice changes only where it was the caller (it may be another,
     * more important thread woken just before, not yet switched to). */
    const bool was_next = sched->next == me;
    if (last != &me->rq_entry) {
        /* the next of its priority, which was the most important */
        clist_node_t *const rest = me->rq_entry.next;
        last->next = rest;
        if (was_next) {
            sched->next = container_of(rest, thread_t, rq_entry);
        }
        return;
    }
    queue->next = nullptr;
    const uint32_t mask = sched->bitcache & ~(1UL << priority);
    sched->bitcache = mask;
    if (was_next) {
        sched->next = mask == 0 ? nullptr
                                : container_of(sched->runqueues[bitarithm_lsb(mask)].next->next, thread_t, rq_entry);
    }
}

/**
 * The active thread `me`, running at the head of its run queue, gets the
 * priority `priority`: it goes to the tail of that priority's queue and the
 * next-thread choice follows, as sched_set_priority does, without its walk
 * and call (the owned mutex's unlock gives back what was lent this way).
 * Call with interrupts masked.
 */
static inline __attribute__((always_inline)) void sched_set_active_priority(sched_state_t *sched, thread_t *me,
                                                                           uint8_t priority)
{
    if (!sched_unlink_first(sched, me)) {
        /* not at the head (a time slice moved it): the general way */
        sched_set_priority(me, priority);
        return;
    }
    const unsigned old = me->priority;
    me->priority = priority;
    sched->bitcache |= 1UL << priority;
    clist_rpush(&sched->runqueues[priority], &me->rq_entry);
    /* Less important now, and the choice: the next of its old priority,
     * the most important, if there is one. (A choice other than the
     * caller is more important than its old priority and stands.) */
    if (priority > old && sched->next == me) {
        const clist_node_t *const last = sched->runqueues[old].next;
        if (last != nullptr) {
            sched->next = container_of(last->next, thread_t, rq_entry);
            return;
        }
    }
    sched->next = sched_first_ready(sched);
}

/**
 * The wake and the priority change of an owned mutex's unlock in one, where
 * they come to a swap: the active thread `me`, alone in its run queue and
 * the next-thread choice, gives its place there to the thread `heir` it
 * wakes (blocked, of the same priority: the one that lent it), and goes to
 * the tail of the queue of the less important `priority`. The heir is the
 * choice then. False (nothing done) where the case is another: the caller
 * wakes and moves the usual way. Interrupts masked.
 */
static inline __attribute__((always_inline)) bool sched_hand_over(sched_state_t *sched, thread_t *me, thread_t *heir,
                                                                 uint8_t priority)
{
    const unsigned old = me->priority;
    clist_node_t *const queue = &sched->runqueues[old];
    if (heir->priority != old || priority <= old || sched->next != me || queue->next != &me->rq_entry ||
        me->rq_entry.next != &me->rq_entry) {
        return false;
    }
    heir->status = STATUS_PENDING;
    heir->rq_entry.next = &heir->rq_entry;
    queue->next = &heir->rq_entry;
    sched->next = heir;
    me->priority = priority;
    sched->bitcache |= 1UL << priority;
    clist_rpush(&sched->runqueues[priority], &me->rq_entry);
    return true;
}

/**
 * A runnable thread, first of its run queue and not the active one, gets
 * the priority `priority`: to the tail of that priority's queue, as
 * sched_set_priority does, but without the next-thread choice, which the
 * caller takes (the block that follows in the same masked window). False
 * (nothing done) when the thread is not the first of its queue. Call with
 * interrupts masked.
 */
static inline __attribute__((always_inline)) bool sched_requeue_first(sched_state_t *sched, thread_t *thread,
                                                                     uint8_t priority)
{
    if (!sched_unlink_first(sched, thread)) {
        return false;
    }
    thread->priority = priority;
    sched->bitcache |= 1UL << priority;
    clist_rpush(&sched->runqueues[priority], &thread->rq_entry);
    return true;
}

/**
 * Whether the thread chosen to run next is another than the active one,
 * so that a context switch is due. With no active thread (the last one
 * ended while another still waits) a decision is due whenever a thread is
 * runnable.
 */
static inline __attribute__((always_inline)) bool sched_preempts(const sched_state_t *sched)
{
    return sched->next != (const thread_t *)(uintptr_t)sched->active;
}

/**
 * Request a context switch if the next-thread choice differs from the
 * active thread: a handler defers it to its end through the switch request.
 */
static inline __attribute__((always_inline)) void sched_switch_inline(sched_state_t *sched)
{
    if (!sched_preempts(sched)) {
        return;
    }
    if (irq_is_in()) {
        sched->request = 1;
    }
    else {
        thread_arch_switch();
    }
}

#endif /* SCHED_INLINE_H */
