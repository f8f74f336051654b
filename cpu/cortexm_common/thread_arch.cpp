/*
 * Cortex-M0+ side of threads: the initial register frame, leaving the
 * current context, the idle step and the supervisor call.
 */
#include <stddef.h>
#include <stdint.h>

#include "cortexm_regs.h"
#include "cpu.h"
#include "periph/wdt.h"
#include "irq.h"
#include "sched.h"
#include "thread.h"
#include "thread_arch.h"

static_assert(offsetof(thread_t, sp) == THREAD_ARCH_TCB_SP);
static_assert(offsetof(thread_t, status) == THREAD_ARCH_TCB_STATUS && sizeof(thread_status_t) == 1);
static_assert(offsetof(thread_t, pid) == THREAD_ARCH_TCB_PID && sizeof(kernel_pid_t) == 2);
static_assert(offsetof(thread_t, rq_entry) == THREAD_ARCH_TCB_RQ_ENTRY);
static_assert(offsetof(thread_t, stack_start) == THREAD_ARCH_TCB_STACK_START);
/* The layout tools read (target-tests/kernel_layout.js): word-aligned, 96 bytes. */
static_assert(sizeof(thread_t) == 96 && alignof(thread_t) == 4);
static_assert(STATUS_RUNNING == THREAD_ARCH_STATUS_RUNNING && STATUS_PENDING == THREAD_ARCH_STATUS_PENDING);
static_assert(STATUS_ON_RUNQUEUE == STATUS_RUNNING);
static_assert(offsetof(SCB_Type, ICSR) == SCB_ICSR_OFFSET);
static_assert(sizeof(clist_node_t) == 4 && sizeof(uint32_t) == sizeof(runqueue_bitcache));
/* The block context_switch.S defines: its sizes, and a zeroed pid is none. */
static_assert(SCHED_PRIO_LEVELS == THREAD_ARCH_PRIO_LEVELS);
static_assert(sizeof(sched_runqueues) == 4 * THREAD_ARCH_PRIO_LEVELS);
static_assert(sizeof(sched_active_thread) == 4 && sizeof(sched_context_switch_request) == 4);
static_assert(sizeof(sched_active_pid) == 2 && KERNEL_PID_UNDEF == 0);

namespace {

/* xPSR of a new thread: only the Thumb state bit. */
constexpr uint32_t INITIAL_XPSR = 1u << XPSR_THUMB_Pos;
/* Fills the word that puts the exception frame on an 8-byte boundary. */
constexpr uint32_t ALIGNMENT_FILLER = 0x88888888;
/* The exception frame must start at a multiple of 8 (CCR.STKALIGN). */
constexpr uintptr_t FRAME_ALIGN = 8;

} // namespace

extern "C" {

char *thread_stack_init(thread_task_func_t task_func, void *arg, void *stack_start, int stack_size)
{
    uintptr_t top = reinterpret_cast<uintptr_t>(stack_start) + static_cast<uintptr_t>(stack_size);
    auto *sp = reinterpret_cast<uint32_t *>(top & ~uintptr_t{3});

    *--sp = STACK_MARKER;
    if (reinterpret_cast<uintptr_t>(sp) % FRAME_ALIGN != 0) {
        *--sp = ALIGNMENT_FILLER;
    }

    /* The 17 words PendSV stores for a thread (context_switch.S), lowest
     * first. Software part, popped by the context switch: R8..R11, R4..R7,
     * EXC_RETURN; the register values only ease reading dumps. Hardware
     * part, unstacked by the exception return: R0 (the argument), R1-R3,
     * R12, LR, PC, xPSR. Returning from task_func enters sched_task_exit.
     * The PC word is the code address itself (an exception return to an odd
     * address is UNPREDICTABLE on ARMv6-M; xPSR gives the Thumb state). */
    struct initial_frame {
        uint32_t r8, r9, r10, r11, r4, r5, r6, r7, exc_return;
        uint32_t r0, r1, r2, r3, r12, lr, pc, xpsr;
    };
    sp -= sizeof(initial_frame) / sizeof(uint32_t);
    *reinterpret_cast<initial_frame *>(sp) = initial_frame{
        8, 9, 10, 11, 4, 5, 6, 7, EXC_RETURN_THREAD_PSP,
        reinterpret_cast<uintptr_t>(arg), 1, 2, 3, 0,
        reinterpret_cast<uintptr_t>(&sched_task_exit),
        reinterpret_cast<uintptr_t>(task_func) & ~uintptr_t{1},
        INITIAL_XPSR,
    };

    return reinterpret_cast<char *>(sp);
}

void cpu_switch_context_exit(void)
{
    __asm__ volatile("cpsie i" : : : "memory");
    /* With no active thread the switch hands over to PendSV, which does not
     * come back here. */
    thread_arch_switch_unmasked();
    __builtin_unreachable();
}

void sched_arch_idle(void)
{
    /* WFI wakes on a pending interrupt even while PRIMASK masks it; the
     * handlers then run, above PendSV, in the window between cpsie and
     * cpsid. The watchdog sleeps with the core and is started again before
     * they run. */
    wdt_idle_sleep();
    __asm__ volatile("wfi" : : : "memory");
    wdt_idle_wake();
    __asm__ volatile(
        "cpsie i\n\t"
        "isb\n\t"
        "cpsid i"
        : : : "memory");
    /* A handler that made a thread runnable has pended PendSV, but the
     * decision that follows this step, in the PendSV that idles, covers what
     * it did: a second switch would find nothing to change. */
    SCB->ICSR = SCB_ICSR_PENDSVCLR_Msk;
}

/* No code of the system issues a supervisor call; one is turned into a
 * request for a scheduling decision. */
void isr_svc(void)
{
    SCB->ICSR = SCB_ICSR_PENDSVSET_Msk;
}

} // extern "C"
