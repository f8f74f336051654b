/*
 * The core's end of every panic: name the exception the panic was raised in
 * and stop an attached debugger.
 */
#include <stdint.h>

#include "cortexm_regs.h"
#include "cpu.h"
#include "fault_context.h"
#include "fmt.h"

namespace {

static_assert(sizeof(fault_context_t) == 4 * FAULT_CONTEXT_WORDS);

/*
 * The breakpoint of a hard fault's panic, taken with every register but the
 * pc as it was at the fault: r0..r12, lr and the stack pointer from
 * `context`, which arrives in r0. A debugger stopped here needs only the pc of the report
 * (`set $pc=...`) to see the faulting function and walk its callers, leaf
 * functions included. Continued past the breakpoint, it switches back to
 * its own stack and registers and returns.
 *
 * Offsets are words of fault_context_t: r8 at 32, r12 at 48, sp at 52,
 * lr at 56, resume sp at 60.
 */
[[maybe_unused]] __attribute__((naked, noinline)) void stop_in_fault_context([[maybe_unused]] const fault_context_t *context)
{
    __asm__ volatile(
        "    .syntax unified\n"
        "    push  {r4-r7, lr}\n"
        "    mov   r4, r8\n"
        "    mov   r5, r9\n"
        "    mov   r6, r10\n"
        "    mov   r7, r11\n"
        "    push  {r4-r7}\n"
        "    mov   r1, sp\n"
        "    str   r1, [r0, #60]\n"
        "    ldr   r1, [r0, #32]\n"
        "    mov   r8, r1\n"
        "    ldr   r1, [r0, #36]\n"
        "    mov   r9, r1\n"
        "    ldr   r1, [r0, #40]\n"
        "    mov   r10, r1\n"
        "    ldr   r1, [r0, #44]\n"
        "    mov   r11, r1\n"
        "    ldr   r1, [r0, #48]\n"
        "    mov   r12, r1\n"
        "    ldr   r1, [r0, #56]\n"
        "    mov   lr, r1\n"
        "    ldr   r1, [r0, #52]\n"
        "    mov   sp, r1\n"
        "    ldr   r4, [r0, #16]\n"
        "    ldr   r5, [r0, #20]\n"
        "    ldr   r6, [r0, #24]\n"
        "    ldr   r7, [r0, #28]\n"
        "    ldr   r3, [r0, #12]\n"
        "    ldr   r2, [r0, #8]\n"
        "    ldr   r1, [r0, #4]\n"
        "    ldr   r0, [r0, #0]\n"
        "    bkpt  #0\n"
        "    ldr   r0, =cortexm_fault_context\n"
        "    ldr   r0, [r0, #60]\n"
        "    mov   sp, r0\n"
        "    pop   {r4-r7}\n"
        "    mov   r8, r4\n"
        "    mov   r9, r5\n"
        "    mov   r10, r6\n"
        "    mov   r11, r7\n"
        "    pop   {r4-r7, pc}\n"
        "    .ltorg\n");
}

static_assert(FAULT_CONTEXT_SP == 13 && FAULT_CONTEXT_LR == 14 && FAULT_CONTEXT_RESUME_SP == 15,
              "the offsets in stop_in_fault_context follow this layout");

} // namespace

extern "C" void panic_arch(void)
{
    const uint32_t exception = irq_arch_active_exception();
#if !KAVU_RELEASE /* the release form's report is one line */
    if (exception != 0) {
        print_str("Inside isr ");
        print_s32_dec(static_cast<int32_t>(exception) - CORTEXM_EXCEPTION_IRQ_OFFSET);
        print_str("\n");
    }
#endif
    /* Halts the core with a debugger attached. Without one the core turns it
     * into a hard fault (a lockup if it is already in the hard fault), so a
     * thread's panic goes on into the fault report. The panic of a hard
     * fault whose report reconstructed the faulting context stops in that
     * context instead (not in the release form, whose report keeps no context). */
#if KAVU_RELEASE
    (void)exception;
    __asm__ volatile("bkpt #0");
#else
    if (exception == CORTEXM_EXCEPTION_HARD_FAULT && cortexm_fault_context.regs[FAULT_CONTEXT_SP] != 0) {
        stop_in_fault_context(&cortexm_fault_context);
    }
    else {
        __asm__ volatile("bkpt #0");
    }
#endif
}
