/*
 * kt_with_registers(in, out, action): r4..r11 hold in[0..7] while `action`
 * runs, and out[0..7] receives what they hold afterwards. A context switch
 * inside `action` must hand them back unchanged. The caller's r4..r11 are
 * kept, as the procedure call standard wants.
 */
    .syntax unified
    .cpu cortex-m0plus
    .thumb

    .text
    .align 2
    .global kt_with_registers
    .type kt_with_registers, %function
    .thumb_func
kt_with_registers:
    push    {r4-r7, lr}
    mov     r4, r8
    mov     r5, r9
    mov     r6, r10
    mov     r7, r11
    push    {r4-r7}
    push    {r1, r2}                    /* out, action */

    ldr     r4, [r0, #16]
    mov     r8, r4
    ldr     r4, [r0, #20]
    mov     r9, r4
    ldr     r4, [r0, #24]
    mov     r10, r4
    ldr     r4, [r0, #28]
    mov     r11, r4
    ldr     r4, [r0, #0]
    ldr     r5, [r0, #4]
    ldr     r6, [r0, #8]
    ldr     r7, [r0, #12]

    ldr     r3, [sp, #4]
    blx     r3

    ldr     r0, [sp, #0]
    str     r4, [r0, #0]
    str     r5, [r0, #4]
    str     r6, [r0, #8]
    str     r7, [r0, #12]
    mov     r1, r8
    str     r1, [r0, #16]
    mov     r1, r9
    str     r1, [r0, #20]
    mov     r1, r10
    str     r1, [r0, #24]
    mov     r1, r11
    str     r1, [r0, #28]

    add     sp, #8
    pop     {r4-r7}
    mov     r8, r4
    mov     r9, r5
    mov     r10, r6
    mov     r11, r7
    pop     {r4-r7, pc}

    .size kt_with_registers, . - kt_with_registers
