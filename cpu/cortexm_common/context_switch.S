/*
 * Context switch in PendSV (ARMv6-M).
 *
 * A thread that does not run keeps 17 words on its own stack, at its
 * control block's sp (offset 0 of thread_t):
 *
 *   sp + 0  .. 12 : R8, R9, R10, R11        stored here
 *   sp + 16 .. 28 : R4, R5, R6, R7          stored here
 *   sp + 32       : EXC_RETURN to resume it stored here
 *   sp + 36 .. 64 : R0-R3, R12, LR, PC, xPSR  the core's exception frame
 *
 * The decision is the scheduler's: its C code keeps sched_next_thread, the
 * first thread of the most important non-empty run queue, up to date with
 * every change of the run queues, and the switch only loads it. What it does
 * itself, as sched_run would, is the previous thread's stack test and
 * status, the next thread's status, the active thread and its id. Only an
 * overwritten stack marker goes to sched_run itself, which reports it. A
 * thread chosen again is stored and restored like any other.
 *
 * With nothing runnable the core idles here (the idle step of
 * sched_arch_idle), after storing the previous thread without disturbing
 * its registers: when an interrupt makes a thread runnable, the way to it
 * is the restore alone, or nothing at all if it is that same thread. A
 * PendSV that the waking handler pended is cleared, since the decision
 * taken after the idle covers it.
 *
 * The words are stored and loaded with STM/LDM through a low register, so
 * the main stack pointer never leaves the interrupt stack: an interrupt
 * taken meanwhile stacks there and cannot touch a thread's saved words.
 * ARMv6-M stores only R0-R7 in one go, so R8-R11 travel through R4-R7.
 */
#include "periph/wdt.h"
#include "thread_arch.h"

    .syntax unified
    .cpu cortex-m0plus
    .thumb

    /* A thread's saved software words: R8-R11, R4-R7, EXC_RETURN. */
    .equ SOFTWARE_FRAME_BYTES, 36
    .equ SAVED_R4_OFFSET, 16

    /* The scheduler's variables the switch uses, defined here in one block
     * so that one base register reaches them all: offsets between them are
     * constants of this file. The C declarations are in sched.h; the
     * active thread and the switch request are adjacent, for one STM. */
    .section .bss.sched_state, "aw", %nobits
    .align 2
    .macro SCHED_VARIABLE name, bytes
    .global \name
    .type \name, %object
    .size \name, \bytes
\name:
    .space \bytes
    .endm
    SCHED_VARIABLE sched_active_thread, 4
    SCHED_VARIABLE sched_context_switch_request, 4
    SCHED_VARIABLE runqueue_bitcache, 4
    SCHED_VARIABLE sched_active_pid, 2
    .space 2
    SCHED_VARIABLE sched_runqueues, (4 * THREAD_ARCH_PRIO_LEVELS)
    SCHED_VARIABLE sched_next_thread, 4

    .equ ACTIVE, sched_active_thread - sched_active_thread
    .equ REQUEST, sched_context_switch_request - sched_active_thread
    .equ BITCACHE, runqueue_bitcache - sched_active_thread
    .equ PID, sched_active_pid - sched_active_thread
    .equ QUEUES, sched_runqueues - sched_active_thread
    .equ NEXT, sched_next_thread - sched_active_thread
    .if REQUEST != ACTIVE + 4
    .error "the STM of ACTIVATE needs the switch request right after the active thread"
    .endif
    /* The kernel's C++ reaches the block through the same offsets. */
    .if ACTIVE != THREAD_ARCH_SCHED_ACTIVE || REQUEST != THREAD_ARCH_SCHED_REQUEST || BITCACHE != THREAD_ARCH_SCHED_BITCACHE || PID != THREAD_ARCH_SCHED_PID || QUEUES != THREAD_ARCH_SCHED_QUEUES || NEXT != THREAD_ARCH_SCHED_NEXT
    .error "the block's layout differs from the THREAD_ARCH_SCHED_ offsets"
    .endif

    /* Store the 9 software words below the process stack's frame and the
     * result in thread->sp. Clobbers r2 and \tmp; R8-R11 travel through
     * r4-r7 (which then hold them), or, with keep=1, one by one through
     * \tmp, which leaves r4-r7 as they were. lr is this exception's
     * EXC_RETURN. */
    .macro SAVE_CONTEXT thread, tmp, keep=0
    mrs     r2, psp
    subs    r2, #(SOFTWARE_FRAME_BYTES - SAVED_R4_OFFSET)
    stmia   r2!, {r4-r7}
    mov     \tmp, lr
    str     \tmp, [r2]                  /* EXC_RETURN, just below the frame */
    subs    r2, #(SOFTWARE_FRAME_BYTES - 4)
    str     r2, [\thread, #THREAD_ARCH_TCB_SP]
    .if \keep
    mov     \tmp, r8
    str     \tmp, [r2, #0]
    mov     \tmp, r9
    str     \tmp, [r2, #4]
    mov     \tmp, r10
    str     \tmp, [r2, #8]
    mov     \tmp, r11
    str     \tmp, [r2, #12]
    .else
    mov     r4, r8
    mov     r5, r9
    mov     r6, r10
    mov     r7, r11
    stmia   r2!, {r4-r7}
    .endif
    .endm

    /* Load r1's thread's 9 software words, leave its exception frame in the
     * process stack pointer and return into it. */
    .macro RESTORE_CONTEXT
    ldr     r0, [r1, #THREAD_ARCH_TCB_SP]
    ldmia   r0!, {r4-r7}
    mov     r8, r4
    mov     r9, r5
    mov     r10, r6
    mov     r11, r7
    ldmia   r0!, {r4-r7}
    ldmia   r0!, {r1}                   /* EXC_RETURN */
    msr     psp, r0                     /* the core's exception frame */
    bx      r1
    .endm

    /* r1, the next thread, becomes running. Clobbers r2. */
    .macro SELECT
    movs    r2, #THREAD_ARCH_STATUS_RUNNING
    strb    r2, [r1, #THREAD_ARCH_TCB_STATUS]
    .endm

    /* r1 becomes the active thread, with its id, and the switch request is
     * cleared; interrupts are unmasked again: what remains touches no state
     * a handler uses. Clobbers r2 and r3. */
    .macro ACTIVATE
    movs    r2, #0
    stmia   r3!, {r1, r2}               /* sched_active_thread, the request */
    ldrh    r2, [r1, #THREAD_ARCH_TCB_PID]
    strh    r2, [r3, #(PID - REQUEST - 4)]
    cpsie   i
    .endm

    .text
    .align 2
    .global isr_pendsv
    .type isr_pendsv, %function
    .thumb_func
isr_pendsv:
    .cfi_startproc
    /* lr holds EXC_RETURN and the main stack pointer does not move on the
     * common paths: a debugger unwinds through the exception frame into
     * the interrupted thread, as for any handler. r3 is the block of the
     * scheduler's variables until the activation. */
    ldr     r3, =sched_active_thread
    cpsid   i
    ldr     r0, [r3, #ACTIVE]           /* previous thread, maybe null */
    cmp     r0, #0
    beq     .Lno_previous
    /* Its stack must still hold the marker at its bottom. */
    ldr     r2, [r0, #THREAD_ARCH_TCB_STACK_START]
    ldr     r1, [r2]
    cmp     r1, r2
    bne     .Lslow                      /* sched_run reports it */
    ldr     r1, [r3, #NEXT]
    cmp     r1, #0
    beq     .Lidle                      /* nothing runnable */
    /* It loses the CPU: running becomes pending. If it is chosen again,
     * it is stored and restored as it is. */
    ldrb    r2, [r0, #THREAD_ARCH_TCB_STATUS]
    cmp     r2, #THREAD_ARCH_STATUS_RUNNING
    bne     1f
    movs    r2, #THREAD_ARCH_STATUS_PENDING
    strb    r2, [r0, #THREAD_ARCH_TCB_STATUS]
1:  SELECT
    ACTIVATE
    SAVE_CONTEXT r0, r3                 /* r0 previous */
    RESTORE_CONTEXT

.Lno_previous:
    /* First start, or the previous thread has ended: nothing to store. */
    ldr     r1, [r3, #NEXT]
    cmp     r1, #0
    beq     .Lwait
    b       .Lpick

.Lidle:                                 /* r0 previous, r3 the block */
    /* It is not runnable, so there is no status to change. */
    SAVE_CONTEXT r0, r1, keep=1
.Lwait:
    /* WFI wakes on a pending interrupt even while PRIMASK masks it; the
     * handlers then run, above PendSV, between cpsie and cpsid. The
     * exception entry keeps r0-r3 for us, the handlers r4-r11. The PendSV
     * a waking handler pended is cleared: the decision below covers it
     * (its address and bit are loaded before the sleep). An armed watchdog
     * sleeps with the core (.Lwdt_sleep). */
    ldr     r1, =wdt_idle_feed
    ldr     r2, [r1, #WDT_IDLE_RELOAD]
    cmp     r2, #0
    beq     .Lsleep
    b       .Lwdt_sleep                 /* armed: the sleep with the watchdog */
.Lsleep:
    ldr     r2, =(SCB_BASE + SCB_ICSR_OFFSET)
    ldr     r1, =(1 << SCB_ICSR_PENDSVCLR_Pos)
    wfi
.Lwoken:
    cpsie   i
    isb
    cpsid   i
    str     r1, [r2]
    ldr     r1, [r3, #NEXT]
    cmp     r1, #0
    beq     .Lwait
.Lpick:                                 /* r0 previous (stored) or null */
    SELECT
    /* The thread that was running goes on: its registers are all still in
     * place. Any other is restored; the previous one is stored already. */
    cmp     r0, r1
    beq     .Lsame
    ACTIVATE
    RESTORE_CONTEXT                     /* its own copy: no branch to the one above */

.Lsame:
    movs    r2, #0
    str     r2, [r3, #REQUEST]
.Lsame_decided:
    cpsie   i
    bx      lr

.Lslow:
    /* An overwritten stack marker: sched_run takes the decision again and
     * reports it. It returns only when it keeps the same thread (any
     * other choice tests that marker again), so nothing is stored or
     * restored then. This exception's EXC_RETURN waits on the main stack. */
    push    {r4, lr}
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r4, 0
    .cfi_rel_offset lr, 4
    bl      sched_run
    pop     {r4}
    .cfi_adjust_cfa_offset -4
    .cfi_restore r4
    pop     {r2}
    .cfi_adjust_cfa_offset -4
    .cfi_register lr, r2
    mov     lr, r2
    .cfi_restore lr
    b       .Lsame_decided

    /* The idle sleep while the watchdog is armed (wdt_idle_sleep and
     * wdt_idle_wake, in line, out of the way of the branches above): r1 the
     * block of wdt_idle_feed, r2 the reload value. The watchdog is stopped
     * while the core sleeps, then loaded with the full timeout and started
     * again before any handler runs. */
.Lwdt_sleep:
    ldr     r2, [r1, #WDT_IDLE_CTRL_CLEAR]
    movs    r1, #1
    lsls    r1, r1, #WDT_IDLE_ENABLE_POS
    str     r1, [r2]
    wfi
    ldr     r1, =wdt_idle_feed
    ldr     r2, [r1, #WDT_IDLE_RELOAD]
    ldr     r1, [r1, #WDT_IDLE_LOAD]
    str     r2, [r1]
    ldr     r1, =wdt_idle_feed
    ldr     r2, [r1, #WDT_IDLE_CTRL_SET]
    movs    r1, #1
    lsls    r1, r1, #WDT_IDLE_ENABLE_POS
    str     r1, [r2]
    ldr     r2, =(SCB_BASE + SCB_ICSR_OFFSET)
    ldr     r1, =(1 << SCB_ICSR_PENDSVCLR_Pos)
    b       .Lwoken

    .cfi_endproc
    .size isr_pendsv, . - isr_pendsv

    .ltorg
