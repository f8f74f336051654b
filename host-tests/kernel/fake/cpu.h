/*
 * Host stand-in for the CPU layer the kernel calls.
 */
#ifndef CPU_H
#define CPU_H

#include "irq_arch.h"
#include "kernel_defines.h"
#include "thread.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Words the fake initial frame takes below the room's top. */
#define FAKE_FRAME_WORDS 18
#define THREAD_STACK_INIT_MAX_BYTES (FAKE_FRAME_WORDS * sizeof(uintptr_t))

char *thread_stack_init(thread_task_func_t task_func, void *arg, void *stack_start, int stack_size);
NORETURN void cpu_switch_context_exit(void);
void sched_arch_idle(void);

#ifdef __cplusplus
}
#endif

#endif /* CPU_H */
