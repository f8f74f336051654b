/*
 * Context switch (ARMv6-M): in PendSV, and in thread mode for a thread
 * that gives up the CPU itself (thread_arch_switch).
 *
 * A thread that does not run keeps its registers on its own stack, at its
 * control block's sp (offset 0 of thread_t), in one of two forms. Stored by
 * PendSV (preempted, or new), 17 words:
 *
 *   sp + 0  .. 12 : R8, R9, R10, R11        stored here
 *   sp + 16 .. 28 : R4, R5, R6, R7          stored here
 *   sp + 32       : EXC_RETURN to resume it stored here
 *   sp + 36 .. 64 : R0-R3, R12, LR, PC, xPSR  the core's exception frame
 *
 * Stored by the thread itself in thread_arch_switch, a function call, 9
 * words: only what a call preserves.
 *
 *   sp + 0  .. 12 : R8, R9, R10, R11
 *   sp + 16 .. 28 : R4, R5, R6, R7
 *   sp + 32       : the return address of its thread_arch_switch call
 *
 * The word at sp + 32 tells them apart: an EXC_RETURN has its top bit set,
 * a code address (flash, SRAM) does not. A thread stored in the short form
 * resumes straight from another thread's thread_arch_switch, without an
 * exception; PendSV resumes it through an exception frame it writes in the
 * place of the words just loaded (PC and xPSR; the registers a call may
 * change are left as they are). A thread stored by PendSV needs the
 * exception return, so thread_arch_switch leaves the switch to it then.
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
    /* The word after R4-R7: EXC_RETURN, or the return address of a thread
     * stored by thread_arch_switch. */
    .equ SAVED_RESUME_OFFSET, 32
    /* The core's exception frame: 8 words, PC and xPSR its last two. */
    .equ EXCEPTION_FRAME_BYTES, 32
    .equ FRAME_PC_OFFSET, 24
    .equ FRAME_XPSR_OFFSET, 28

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
     * process stack pointer and return into it. A thread that stored
     * itself (the word after R7 is its return address) gets a frame that
     * returns there, with its stack pointer just above the 9 words. */
    .macro RESTORE_CONTEXT
    ldr     r0, [r1, #THREAD_ARCH_TCB_SP]
    ldmia   r0!, {r4-r7}
    mov     r8, r4
    mov     r9, r5
    mov     r10, r6
    mov     r11, r7
    ldmia   r0!, {r4-r7}
    ldmia   r0!, {r1}                   /* EXC_RETURN, or a return address */
    cmp     r1, #0
    bge     .Lresume_called
    msr     psp, r0                     /* the core's exception frame */
    bx      r1
.Lresume_called:
    /* The frame's last two words (PC, xPSR) end at the thread's stack
     * pointer; the six below them overlay words already loaded. */
    subs    r0, #EXCEPTION_FRAME_BYTES
    subs    r1, #1                      /* the PC word is the address itself */
    str     r1, [r0, #FRAME_PC_OFFSET]
    movs    r1, #1
    lsls    r1, r1, #XPSR_THUMB_Pos
    str     r1, [r0, #FRAME_XPSR_OFFSET]
    msr     psp, r0
    movs    r1, #~EXC_RETURN_THREAD_PSP
    mvns    r1, r1                      /* EXC_RETURN_THREAD_PSP */
    bx      r1
    .endm

    /* The thread \prev loses the CPU: running becomes pending (a blocked
     * one keeps its state). If it is chosen again, it is stored and
     * restored as it is. Clobbers \tmp. */
    .macro UNSCHEDULE prev, tmp
    ldrb    \tmp, [\prev, #THREAD_ARCH_TCB_STATUS]
    cmp     \tmp, #THREAD_ARCH_STATUS_RUNNING
    bne     1f
    movs    \tmp, #THREAD_ARCH_STATUS_PENDING
    strb    \tmp, [\prev, #THREAD_ARCH_TCB_STATUS]
1:
    .endm

    /* r1, the next thread, becomes running. Clobbers \tmp. */
    .macro SELECT tmp=r2
    movs    \tmp, #THREAD_ARCH_STATUS_RUNNING
    strb    \tmp, [r1, #THREAD_ARCH_TCB_STATUS]
    .endm

    /* r1 becomes the active thread, with its id, and the switch request is
     * cleared; interrupts stay masked. Clobbers \tmp and r3 (the block of
     * the scheduler's variables, advanced past the request). */
    .macro ACTIVATE_MASKED tmp=r2
    movs    \tmp, #0
    stmia   r3!, {r1, \tmp}             /* sched_active_thread, the request */
    ldrh    \tmp, [r1, #THREAD_ARCH_TCB_PID]
    strh    \tmp, [r3, #(PID - REQUEST - 4)]
    .endm

    /* The same, and interrupts unmasked again: what remains of PendSV
     * touches no state a handler uses. */
    .macro ACTIVATE
    ACTIVATE_MASKED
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
    /* None (first start, the previous thread has ended, or it stored itself
     * and handed the switch over in thread_arch_switch): nothing to store. */
    beq     .Lchoose
    /* Its stack must still hold the marker at its bottom. */
    ldr     r2, [r0, #THREAD_ARCH_TCB_STACK_START]
    ldr     r1, [r2]
    cmp     r1, r2
    bne     .Lslow                      /* sched_run reports it */
    ldr     r1, [r3, #NEXT]
    cmp     r1, #0
    beq     .Lidle                      /* nothing runnable */
    UNSCHEDULE r0, r2
    SELECT
    ACTIVATE
    SAVE_CONTEXT r0, r3                 /* r0 previous */
.Lrestore:
    RESTORE_CONTEXT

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
.Lchoose:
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
    b       .Lrestore

.Lsame:
    movs    r2, #0
    str     r2, [r3, #REQUEST]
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
    cpsie   i
    pop     {r4, pc}                    /* the EXC_RETURN: the exception returns */

    /* The idle sleep while the watchdog is armed, out of the way of the
     * branches above: the watchdog is stopped while the core sleeps, then
     * loaded with the full timeout and started again before any handler
     * runs (wdt_idle_sleep, wdt_idle_wake; they keep r4-r11). */
.Lwdt_sleep:
    push    {r0, r3, r4, lr}            /* r4: the stack stays 8-aligned */
    .cfi_adjust_cfa_offset 16
    .cfi_rel_offset lr, 12
    bl      wdt_idle_sleep
    wfi
    bl      wdt_idle_wake
    pop     {r0, r3, r4}
    .cfi_adjust_cfa_offset -12
    pop     {r2}
    .cfi_adjust_cfa_offset -4
    mov     lr, r2
    .cfi_restore lr
    ldr     r2, =(SCB_BASE + SCB_ICSR_OFFSET)
    ldr     r1, =(1 << SCB_ICSR_PENDSVCLR_Pos)
    b       .Lwoken

    .cfi_endproc
    .size isr_pendsv, . - isr_pendsv


    /* thread_arch_switch: the running thread gives up the CPU to the
     * next-thread choice, from thread mode (a call: r0-r3, r12 and lr may
     * change, as for any call; with interrupts masked by the caller it only
     * pends PendSV, taken when the caller unmasks). It stores its
     * 9 words itself; a next thread that stored itself the same way is
     * loaded here too, so a switch between threads that block and wake
     * each other takes no exception. A next thread that PendSV stored
     * (preempted, or new) needs its exception return: this one stored, the
     * switch is handed to PendSV, which then finds no active thread to
     * store, as after a thread's end. PendSV takes the whole switch where
     * nothing is runnable (it idles), no thread is active (it ended) or the
     * stack marker is overwritten (sched_run reports it). A thread chosen
     * again (woken meanwhile) is stored and loaded like any other. The
     * window with interrupts masked runs from the choice to the next thread's first
     * instruction: a PendSV coming between would store the half-switched
     * state as the new thread's. */
    .global thread_arch_switch
    .type thread_arch_switch, %function
    .global thread_arch_switch_unmasked
    .type thread_arch_switch_unmasked, %function
    .thumb_func
thread_arch_switch:
    .cfi_startproc
    .cfi_remember_state                 /* nothing pushed, as at .Lsw_pend */
    mrs     r2, PRIMASK
    cmp     r2, #0
    bne     .Lsw_masked                 /* the caller masked: PendSV once it unmasks */
    /* The entry for a caller that knows interrupts are unmasked (a block,
     * which has checked it). */
    .thumb_func
thread_arch_switch_unmasked:
    ldr     r3, =sched_active_thread
    cpsid   i
    ldr     r0, [r3, #ACTIVE]
    ldr     r1, [r3, #NEXT]
    cmp     r1, #0
    beq     .Lsw_pend                   /* nothing runnable: PendSV idles */
    cmp     r0, #0
    beq     .Lsw_pend                   /* no active thread to store */
    ldr     r2, [r0, #THREAD_ARCH_TCB_STACK_START]
    ldr     r1, [r2]
    cmp     r1, r2
    bne     .Lsw_pend                   /* overwritten marker: sched_run reports it */
    push    {r4-r7, lr}
    .cfi_adjust_cfa_offset 20
    .cfi_rel_offset r4, 0
    .cfi_rel_offset r5, 4
    .cfi_rel_offset r6, 8
    .cfi_rel_offset r7, 12
    .cfi_rel_offset lr, 16
    mov     r4, r8
    mov     r5, r9
    mov     r6, r10
    mov     r7, r11
    push    {r4-r7}                     /* the 9 words at sp now */
    .cfi_adjust_cfa_offset 16
    mov     r4, sp
    str     r4, [r0, #THREAD_ARCH_TCB_SP]
    UNSCHEDULE r0, r4
    ldr     r1, [r3, #NEXT]
    ldr     r2, [r1, #THREAD_ARCH_TCB_SP]
    ldr     r4, [r2, #SAVED_RESUME_OFFSET]
    cmp     r4, #0
    blt     .Lsw_handover               /* stored by PendSV */
    SELECT  r4
    ACTIVATE_MASKED r4
    mov     sp, r2                      /* the next thread's 9 words */
    pop     {r4-r7}
    mov     r8, r4
    mov     r9, r5
    mov     r10, r6
    mov     r11, r7
    cpsie   i
    pop     {r4-r7, pc}                 /* into the next thread's caller */

.Lsw_handover:
    /* A handler that runs before PendSV sees no active thread either. The
     * thread resumes from its 9 words, past this call, never below (the
     * unwind information below describes the other way in, with nothing
     * pushed). */
    movs    r4, #0
    str     r4, [r3, #ACTIVE]
    .cfi_restore_state
.Lsw_pend:
    /* PendSV, pended after the unmask, is taken at the barrier: it stores
     * this thread (unless it handed over) and switches. */
    cpsie   i
.Lsw_masked:
    /* Pended with interrupts masked, it is taken when the caller unmasks. */
    ldr     r2, =(SCB_BASE + SCB_ICSR_OFFSET)
    movs    r1, #1
    lsls    r1, r1, #SCB_ICSR_PENDSVSET_Pos
    str     r1, [r2]
    isb
    bx      lr
    .cfi_endproc
    .size thread_arch_switch, . - thread_arch_switch

    .ltorg
