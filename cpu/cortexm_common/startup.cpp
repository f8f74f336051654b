/*
 * Reset handler and core vector table: the one path from power-on to the
 * kernel.
 *
 * The boot block loads the main stack pointer from slot 0 of the table below
 * and jumps through slot 1, so the reset handler starts in thread mode on the
 * top of the interrupt stack with nothing in RAM prepared yet.
 */
#include <stdint.h>

#include "cpu.h"
#include "kernel_init.h"
#include "vectors_cortexm.h"

extern "C" void __libc_init_array(void);

/* The main stack. No stored content: the linker keeps `.stack` out of the
 * image and puts it first in RAM, between `_sstack` and `_estack`. */
__attribute__((section(".stack"), used)) uint32_t isr_stack[ISR_STACKSIZE / sizeof(uint32_t)];

namespace {

/* Inlined, like the helpers below: the stack fill must not run in a frame of
 * its own below the stack pointer it was given. */
[[gnu::always_inline]] inline uintptr_t current_stack_pointer()
{
    uintptr_t sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    return sp;
}

/* The loops below go through volatile pointers: they must stay word stores
 * done here, not become calls into the C library, whose code may rely on
 * data that is not initialised yet. */
[[gnu::always_inline]] inline void fill_words(volatile uint32_t *dst, uintptr_t end, uint32_t value)
{
    while (reinterpret_cast<uintptr_t>(dst) < end) {
        *dst++ = value;
    }
}

[[gnu::always_inline]] inline void copy_words(volatile uint32_t *dst, uintptr_t end, const volatile uint32_t *src)
{
    while (reinterpret_cast<uintptr_t>(dst) < end) {
        *dst++ = *src++;
    }
}

} // namespace

extern "C" {

__attribute__((weak)) void pre_startup(void) {}
__attribute__((weak)) void post_startup(void) {}
__attribute__((weak)) void board_init(void) {}

void reset_handler_default(void)
{
    pre_startup();

    /* Everything below the current stack pointer is unused: mark it, so that
     * the fault handler can tell an overflow and a debugger the depth ever
     * reached. The frame of this function, above the pointer, stays. */
    fill_words(_sstack, current_stack_pointer(), STACK_CANARY_WORD);

    copy_words(_srelocate, reinterpret_cast<uintptr_t>(_erelocate), _etext);
    fill_words(_szero, reinterpret_cast<uintptr_t>(_ezero), 0);

    post_startup();

    cpu_init();
    board_init();
    __libc_init_array();
    kernel_init();
}

/* Slots 4-10 and 12-13 are reserved on ARMv6-M and stay empty. */
__attribute__((section(".vectors"), used)) const cortexm_base_t cortex_vector_base = {
    _estack,
    {
        reset_handler_default, /*  1 Reset */
        nmi_handler,           /*  2 NMI */
        hard_fault_default,    /*  3 HardFault */
        nullptr,               /*  4 reserved */
        nullptr,               /*  5 reserved */
        nullptr,               /*  6 reserved */
        nullptr,               /*  7 reserved */
        nullptr,               /*  8 reserved */
        nullptr,               /*  9 reserved */
        nullptr,               /* 10 reserved */
        isr_svc,               /* 11 SVCall */
        nullptr,               /* 12 reserved */
        nullptr,               /* 13 reserved */
        isr_pendsv,            /* 14 PendSV */
        isr_systick,           /* 15 SysTick */
    },
};

} // extern "C"
