/*
 * Scenes for the fault handlers. After the start command the main thread
 * reads one command byte from the console and sets the scene:
 *
 *   t  undefined instruction in the main thread, with r0..r3, r12 and lr
 *      taken from fault_scene and the stack pointer 8-byte aligned
 *   u  the same with the stack pointer 4 bytes below an 8-byte boundary, so
 *      the core inserts the alignment word above the exception frame
 *   i  the same inside the handler of interrupt line FAULT_SCENE_IRQ
 *   g  unaligned load three calls deep, for walking the stack in a debugger
 *   p  failed assertion in the main thread
 *
 * Anything else prints the list again.
 */
#include <stdint.h>
#include <stdio.h>

#include "assert.h"
#include "cortexm_regs.h"
#include "cpu_conf.h"

namespace {

/* A chip line without a driver; this image binds it to a faulting handler. */
constexpr IRQn_Type FAULT_SCENE_IRQ = RTC_IRQ_IRQn;

enum scene_word : unsigned {
    SCENE_R0,
    SCENE_R1,
    SCENE_R2,
    SCENE_R3,
    SCENE_R12,
    SCENE_LR,
    SCENE_SP_AT_FAULT, /* written by the scene */
    SCENE_SP_OFFSET,   /* 0 or 4: bytes below the 8-byte boundary */
    SCENE_WORDS,
};

} // namespace

extern "C" {

/* Filled in by the test before it sends the command; the defaults make the
 * scene readable when run by hand. */
volatile uint32_t fault_scene[SCENE_WORDS] = {
    0x10101010, 0x11111111, 0x12121212, 0x13131313, 0x1c1c1c1c, 0x1e1e1e1f, 0, 0,
};

/* Loads the scene's registers and executes a permanently undefined
 * instruction. The `cmp` of a register with itself leaves N=0 Z=1 C=1 V=0 in
 * the flags, so the stacked psr is predictable. */
[[gnu::noinline, noreturn]] void fault_scene_undefined_instruction(void)
{
    register volatile uint32_t *scene asm("r3") = fault_scene;
    __asm__ volatile(
        "    .syntax unified\n"
        "    ldr   r0, [r3, %[offset_at]]\n"
        "    mov   r1, sp\n"
        "    lsrs  r1, r1, #3\n"
        "    lsls  r1, r1, #3\n"
        "    subs  r1, r1, r0\n"
        "    mov   sp, r1\n"
        "    str   r1, [r3, %[sp_at]]\n"
        "    ldr   r0, [r3, %[lr_at]]\n"
        "    mov   lr, r0\n"
        "    ldr   r0, [r3, %[r12_at]]\n"
        "    mov   r12, r0\n"
        "    ldr   r0, [r3, %[r0_at]]\n"
        "    ldr   r1, [r3, %[r1_at]]\n"
        "    ldr   r2, [r3, %[r2_at]]\n"
        "    cmp   r3, r3\n"
        "    ldr   r3, [r3, %[r3_at]]\n"
        "    udf   #0\n"
        : "+r"(scene)
        : [offset_at] "i"(SCENE_SP_OFFSET * 4), [sp_at] "i"(SCENE_SP_AT_FAULT * 4),
          [lr_at] "i"(SCENE_LR * 4), [r12_at] "i"(SCENE_R12 * 4),
          [r0_at] "i"(SCENE_R0 * 4), [r1_at] "i"(SCENE_R1 * 4),
          [r2_at] "i"(SCENE_R2 * 4), [r3_at] "i"(SCENE_R3 * 4)
        : "r0", "r1", "r2", "r12", "lr", "cc", "memory");
    __builtin_unreachable();
}

void isr_rtc0(void)
{
    fault_scene_undefined_instruction();
}

/* The debugger scene: a word read from an odd address, which the Cortex-M0+
 * always refuses. Each level keeps a value live across its call so the
 * frames are real ones a debugger has to unwind. */
volatile uint8_t fault_scene_bytes[8];

[[gnu::noinline]] uint32_t fault_scene_unaligned_read(unsigned offset)
{
    auto word = reinterpret_cast<volatile const uint32_t *>(fault_scene_bytes + offset);
    return *word + offset;
}

[[gnu::noinline]] uint32_t fault_scene_middle(unsigned offset)
{
    const uint32_t value = fault_scene_unaligned_read(offset);
    return value ^ offset;
}

[[gnu::noinline]] uint32_t fault_scene_outer(unsigned offset)
{
    const uint32_t value = fault_scene_middle(offset + 1);
    return value + offset;
}

} // extern "C"

namespace {

void fault_in_interrupt_handler()
{
    nvic_enable_irq(FAULT_SCENE_IRQ);
    NVIC->ISPR[0] = 1u << FAULT_SCENE_IRQ;
}

void failed_assertion()
{
    volatile int never = 0;
    assert(never);
}

} // namespace

int main(void)
{
    for (;;) {
        puts("Fault scenes: t u i g p");
        const int command = getchar();
        switch (command) {
        case 't':
            fault_scene[SCENE_SP_OFFSET] = 0;
            fault_scene_undefined_instruction();
        case 'u':
            fault_scene[SCENE_SP_OFFSET] = 4;
            fault_scene_undefined_instruction();
        case 'i':
            fault_scene[SCENE_SP_OFFSET] = 0;
            fault_in_interrupt_handler();
            break;
        case 'g':
            printf("read: %lu\n", fault_scene_outer(0));
            break;
        case 'p':
            failed_assertion();
            break;
        case '\r':
        case '\n':
            break;
        default:
            printf("Unknown scene '%c': send one of t u i g p\n", command);
            break;
        }
    }
}
