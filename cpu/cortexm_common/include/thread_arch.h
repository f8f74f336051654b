/*
 * Requests for a context switch. Every switch happens in PendSV, the
 * exception of the lowest priority, so it never interrupts another handler.
 */
#ifndef THREAD_ARCH_H
#define THREAD_ARCH_H

#include "cortexm_regs.h"
#include "sched.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Pend PendSV. Taken as soon as no handler is active and interrupts are
 * unmasked; from a thread with interrupts unmasked, before the next
 * instruction (hence the barrier).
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
        thread_yield_higher();
    }
}

#ifdef __cplusplus
}
#endif

#endif /* THREAD_ARCH_H */
