/*
 * Context switch in PendSV (ARMv6-M).
 *
 * A thread that does not run keeps 17 words on its own stack, at its
 * control block's sp (offset 0 of thread_t):
 *
 *   sp + 0  .. 12 : R8, R9, R10, R11        pushed here
 *   sp + 16 .. 28 : R4, R5, R6, R7          pushed here
 *   sp + 32       : EXC_RETURN to resume it pushed here
 *   sp + 36 .. 64 : R0-R3, R12, LR, PC, xPSR  the core's exception frame
 *
 * ARMv6-M pushes only R0-R7 and LR, so R8-R11 travel through R0-R3, and it
 * cannot push to the process stack, so the main stack pointer is pointed at
 * the thread's stack while the words are pushed or popped. An interrupt
 * taken meanwhile stacks below the thread's saved words and removes its
 * data before the switch goes on.
 */
    .syntax unified
    .cpu cortex-m0plus
    .thumb

    /* A thread's saved software words: R8-R11, R4-R7, EXC_RETURN. */
    .equ SOFTWARE_FRAME_BYTES, 36

    .text
    .align 2
    .global isr_pendsv
    .type isr_pendsv, %function
    .thumb_func
isr_pendsv:
    /* r4 keeps the previous thread across sched_run; the thread's own r4
     * and this exception's EXC_RETURN wait on the main stack. */
    ldr     r0, =sched_active_thread
    ldr     r0, [r0]
    push    {r4, lr}
    mov     r4, r0

    cpsid   i
    bl      sched_run
    cpsie   i

    cmp     r0, r4
    bne     .Lswitch
    /* Same thread: nothing to save or restore. */
    pop     {r4, pc}

.Lswitch:
    mov     r1, r4
    pop     {r4}
    pop     {r2}
    mov     lr, r2
    mov     r12, sp                     /* remember the main stack pointer */

    /* No previous thread (first start, or it has ended): nothing to save. */
    cmp     r1, #0
    beq     .Lrestore

    mrs     r2, psp
    mov     r3, r2
    subs    r3, #SOFTWARE_FRAME_BYTES
    str     r3, [r1]                    /* previous->sp */
    mov     sp, r2
    mov     r0, r8
    mov     r1, r9
    mov     r2, r10
    mov     r3, r11
    push    {r0-r7, lr}

.Lrestore:
    ldr     r0, =sched_active_thread
    ldr     r0, [r0]
    ldr     r0, [r0]                    /* next->sp */
    mov     sp, r0
    pop     {r0-r7}
    mov     r8, r0
    mov     r9, r1
    mov     r10, r2
    mov     r11, r3
    pop     {r0}                        /* EXC_RETURN */
    mov     r1, sp
    msr     psp, r1                     /* the core's exception frame */
    mov     sp, r12
    bx      r0

    .size isr_pendsv, . - isr_pendsv
    .ltorg
