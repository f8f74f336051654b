/*
 * CPU layer of the kernel on the Cortex-M0+: start-up, the initial register
 * frame of a thread, leaving the current context, idling and the core's end
 * of a panic.
 */
#ifndef CPU_H
#define CPU_H

#include <stdint.h>

#include "cpu_conf.h"
#include "irq_arch.h"
#include "kernel_defines.h"
#include "thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Top word of every new thread's stack (never checked; eases reading dumps). */
#define STACK_MARKER 0x77777777U

/** Most bytes thread_stack_init writes below the top of its room: the
 *  marker, the alignment filler and the 17 words of the saved context. */
#define THREAD_STACK_INIT_MAX_BYTES ((2 + 17) * 4)

/** Bring up the core and the chip (clocks, console, peripherals). */
void cpu_init(void);

/** Vector table, exception priorities and core control bits. */
void cortexm_init(void);

/** CPU part of every panic: names the active exception, stops a debugger. */
void panic_arch(void);

/**
 * Build the initial register frame of a new thread at the top of
 * [stack_start, stack_start + stack_size) and return its initial sp.
 */
char *thread_stack_init(thread_task_func_t task_func, void *arg, void *stack_start, int stack_size);

/**
 * Leave the current context for good: unmask interrupts and switch to the
 * next thread. Used to start the first thread and to leave an ended one.
 */
NORETURN void cpu_switch_context_exit(void);

/**
 * Idle step of the scheduler, called with interrupts masked: wait for an
 * interrupt, let the pending handlers run, mask again.
 */
void sched_arch_idle(void);

/** Context switch (PendSV) and supervisor call handlers. */
void isr_pendsv(void);
void isr_svc(void);

#ifdef __cplusplus
}
#endif

#endif /* CPU_H */
