/*
 * Requests for a context switch: PendSV, the exception of the lowest
 * priority, so it never interrupts another handler; and, for the kernel's
 * paths in thread mode, a call that switches at once.
 */
#ifndef THREAD_ARCH_H
#define THREAD_ARCH_H

#include "cortexm_regs.h"

/* Where the context switch finds what it needs in thread_t, and the states
 * it sets (thread_arch.cpp checks them against the C definitions). */
#define THREAD_ARCH_TCB_SP          0
#define THREAD_ARCH_TCB_STATUS      4
#define THREAD_ARCH_TCB_PID         6
#define THREAD_ARCH_TCB_RQ_ENTRY    8
#define THREAD_ARCH_TCB_STACK_START 36
#define THREAD_ARCH_STATUS_RUNNING  11
#define THREAD_ARCH_STATUS_PENDING  12
/* Run queues the switch's table covers (SCHED_PRIO_LEVELS). */
#define THREAD_ARCH_PRIO_LEVELS     16

/* context_switch.S defines the scheduler's variables it uses (the active
 * thread and its id, the switch request, the run queues and their mask,
 * the next-thread choice)
 * in one block, so that one base register reaches them; sched.cpp then
 * leaves them out. */
#define THREAD_ARCH_DEFINES_SCHED_STATE 1
/* Byte offsets in that block, from sched_active_thread, its first word. */
#define THREAD_ARCH_SCHED_ACTIVE    0
#define THREAD_ARCH_SCHED_REQUEST   4
#define THREAD_ARCH_SCHED_BITCACHE  8
#define THREAD_ARCH_SCHED_PID       12
#define THREAD_ARCH_SCHED_QUEUES    16
#define THREAD_ARCH_SCHED_NEXT      80

#ifndef __ASSEMBLER__

#include "sched.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * The switch from a thread (context_switch.S), for the kernel's own paths
 * that run in thread mode: to the next-thread choice at once, without an
 * exception where the next thread stored itself the same way, else through
 * PendSV; returns when the caller runs again. With interrupts masked it
 * pends PendSV, taken when the caller unmasks. Never from a handler (use
 * thread_yield_higher or the switch request there).
 */
void thread_arch_switch(void);

/** thread_arch_switch for a caller that has interrupts unmasked (a block,
 *  which checks it): without the test of the mask. */
void thread_arch_switch_unmasked(void);

/**
 * Pend PendSV. Taken as soon as no handler is active and interrupts are
 * unmasked; from a thread with interrupts unmasked, before the next
 * instruction (hence the barrier). Callable anywhere.
 */
static inline __attribute__((always_inline)) void thread_yield_higher(void)
{
    /* The switch reads kernel state written just before: keep those
     * stores in front of the request. */
    __asm__ volatile("" : : : "memory");
    SCB->ICSR = SCB_ICSR_PENDSVSET_Msk;
    __asm__ volatile("isb" : : : "memory");
}

/**
 * Last action of every interrupt handler that may make a thread runnable:
 * honour a decision requested while the handler ran.
 */
static inline __attribute__((always_inline)) void cortexm_isr_end(void)
{
    if (sched_context_switch_request) {
        /* Pended in a handler, PendSV is taken at the exception returns
         * that follow: no barrier is needed. */
        __asm__ volatile("" : : : "memory");
        SCB->ICSR = SCB_ICSR_PENDSVSET_Msk;
    }
}

#ifdef __cplusplus
}
#endif

#endif /* !__ASSEMBLER__ */

#endif /* THREAD_ARCH_H */
