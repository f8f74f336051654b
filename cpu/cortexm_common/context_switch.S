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
 * The decision is sched_run's, taken right here for speed: the most
 * important non-empty run queue by the multiply-and-lookup of
 * bitarithm_lsb, its first thread, the previous thread's stack test, the
 * active thread and its id. Only an overwritten stack marker goes to
 * sched_run itself, which reports it.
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
#include "bitarithm.h"
#include "thread_arch.h"

    .syntax unified
    .cpu cortex-m0plus
    .thumb

    /* A thread's saved software words: R8-R11, R4-R7, EXC_RETURN. */
    .equ SOFTWARE_FRAME_BYTES, 36
    .equ SAVED_R4_OFFSET, 16

    /* Store the 9 software words below the process stack's frame and the
     * result in thread->sp. Clobbers r2 and r3; R8-R11 travel through r4-r7
     * (which then hold them), or, with keep=1, one by one through r3, which
     * leaves r4-r7 as they were. lr is this exception's EXC_RETURN. */
    .macro SAVE_CONTEXT thread, keep=0
    mrs     r2, psp
    subs    r2, #(SOFTWARE_FRAME_BYTES - SAVED_R4_OFFSET)
    stmia   r2!, {r4-r7}
    mov     r3, lr
    str     r3, [r2]                    /* EXC_RETURN, just below the frame */
    subs    r2, #(SOFTWARE_FRAME_BYTES - 4)
    str     r2, [\thread, #THREAD_ARCH_TCB_SP]
    .if \keep
    mov     r3, r8
    str     r3, [r2, #0]
    mov     r3, r9
    str     r3, [r2, #4]
    mov     r3, r10
    str     r3, [r2, #8]
    mov     r3, r11
    str     r3, [r2, #12]
    .else
    mov     r4, r8
    mov     r5, r9
    mov     r6, r10
    mov     r7, r11
    stmia   r2!, {r4-r7}
    .endif
    .endm

    /* r2 holds the run-queue bits (not 0). r1 becomes the next thread, the
     * first of sched_runqueues[lowest set bit], and running; the switch
     * request is cleared. Clobbers r2 and r3. */
    .macro SELECT
    negs    r1, r2
    ands    r2, r1
    ldr     r1, =BITARITHM_DEBRUIJN_32
    muls    r2, r1
    lsrs    r2, r2, #BITARITHM_DEBRUIJN_SHIFT
    ldr     r1, =bitarithm_MultiplyDeBruijnBitPosition
    ldrb    r2, [r1, r2]
    lsls    r2, r2, #2
    ldr     r1, =sched_runqueues
    ldr     r1, [r1, r2]                /* last node of the queue */
    ldr     r1, [r1]                    /* its next: the first */
    subs    r1, #THREAD_ARCH_TCB_RQ_ENTRY
    movs    r2, #THREAD_ARCH_STATUS_RUNNING
    strb    r2, [r1, #THREAD_ARCH_TCB_STATUS]
    ldr     r2, =sched_context_switch_request
    movs    r3, #0
    str     r3, [r2]
    .endm

    /* r1 becomes the active thread, with its id; interrupts are unmasked
     * again: what remains touches no state a handler uses. */
    .macro ACTIVATE
    ldr     r3, =sched_active_thread
    str     r1, [r3]
    ldrh    r2, [r1, #THREAD_ARCH_TCB_PID]
    ldr     r3, =sched_active_pid
    strh    r2, [r3]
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
     * the interrupted thread, as for any handler. */
    ldr     r3, =sched_active_thread
    ldr     r1, =runqueue_bitcache
    cpsid   i
    ldr     r0, [r3]                    /* previous thread, maybe null */
    ldr     r2, [r1]
    cmp     r2, #0
    beq     .Lidle                      /* nothing runnable */

    SELECT
    cmp     r0, r1
    beq     .Lsame

    cmp     r0, #0
    beq     .Lfirst                     /* nothing to store */
    /* The previous thread loses the CPU: running becomes pending, and its
     * stack must still hold the marker at its bottom. */
    ldrb    r2, [r0, #THREAD_ARCH_TCB_STATUS]
    cmp     r2, #THREAD_ARCH_STATUS_RUNNING
    bne     1f
    movs    r2, #THREAD_ARCH_STATUS_PENDING
    strb    r2, [r0, #THREAD_ARCH_TCB_STATUS]
1:  ldr     r2, [r0, #THREAD_ARCH_TCB_STACK_START]
    ldr     r3, [r2]
    cmp     r3, r2
    bne     .Lslow                      /* sched_run reports it */

    ACTIVATE
.Lsave:                                 /* r0 previous, r1 next */
    SAVE_CONTEXT r0

.Lrestore:                              /* r1 next */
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

.Lfirst:
    /* First start, or the previous thread has ended. */
    ACTIVATE
    b       .Lrestore

.Lsame:
    /* The same thread goes on: nothing to save or restore. */
    cpsie   i
    bx      lr

.Lidle:                                 /* r0 previous, r1 &runqueue_bitcache */
    cmp     r0, #0
    beq     .Lwait
    /* It is not runnable, so there is no status to change; its stack
     * test comes before its context is stored. */
    ldr     r2, [r0, #THREAD_ARCH_TCB_STACK_START]
    ldr     r3, [r2]
    cmp     r3, r2
    bne     .Lslow
    SAVE_CONTEXT r0, keep=1
.Lwait:
    /* WFI wakes on a pending interrupt even while PRIMASK masks it; the
     * handlers then run, above PendSV, between cpsie and cpsid. The
     * exception entry keeps r0-r3 for us, the handlers r4-r11. */
    wfi
    cpsie   i
    isb
    cpsid   i
    ldr     r2, [r1]
    cmp     r2, #0
    beq     .Lwait
    ldr     r3, =(SCB_BASE + SCB_ICSR_OFFSET)
    ldr     r1, =(1 << SCB_ICSR_PENDSVCLR_Pos)
    str     r1, [r3]
    SELECT
    /* The thread that was running goes on: its registers are all still in
     * place. Any other is restored; the previous one is stored already. */
    cmp     r0, r1
    beq     .Lsame
    ACTIVATE
    b       .Lrestore

.Lslow:
    /* An overwritten stack marker: sched_run takes the decision again and
     * reports it (it would return the next thread only if it did not).
     * r4 keeps the previous thread meanwhile, and this exception's
     * EXC_RETURN waits on the main stack. */
    push    {r4, lr}
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset r4, 0
    .cfi_rel_offset lr, 4
    mov     r4, r0
    bl      sched_run
    mov     r1, r0
    mov     r0, r4
    pop     {r4}
    .cfi_adjust_cfa_offset -4
    .cfi_restore r4
    pop     {r2}
    .cfi_adjust_cfa_offset -4
    .cfi_register lr, r2
    mov     lr, r2
    .cfi_restore lr
    cpsie   i
    cmp     r0, r1
    beq     .Lsame
    cmp     r0, #0
    beq     .Lrestore
    b       .Lsave

    .cfi_endproc
    .size isr_pendsv, . - isr_pendsv
    .ltorg
