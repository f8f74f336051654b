/*
 * Kernel start-up: create the main thread and leave the reset code for good.
 */
#include <stddef.h>

#include "cpu.h"
#include "irq.h"
#include "kernel_init.h"
#include "led.h"
#include "sched.h"
#include "stdio_base.h"
#include "thread.h"

extern "C" {

/* The main thread's stack; its control block sits at the top. Aligned to 8
 * so that the initial frame's layout does not depend on where the linker
 * puts it. */
alignas(8) char main_stack[THREAD_STACKSIZE_MAIN];

void early_init(void)
{
    led_init();
    stdio_init();
}

void kernel_init(void)
{
    /* Interrupts stay masked until the first context switch. */
    irq_disable();

    /* Nothing runs yet, so no scheduling decision may be taken here. */
    thread_create(main_stack, sizeof(main_stack), THREAD_PRIORITY_MAIN,
                  THREAD_CREATE_WOUT_YIELD | THREAD_CREATE_STACKTEST,
                  main_trampoline, nullptr, "main");

    cpu_switch_context_exit();
}

} // extern "C"
