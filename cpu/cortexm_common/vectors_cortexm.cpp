/*
 * Handlers of the exceptions that should never happen: hard fault, NMI and
 * every interrupt or exception without a handler of its own.
 *
 * A hard fault prints what the exception frame and the core's special
 * registers tell about the faulting context and then panics. The Cortex-M0+
 * has no fault status registers, so the report cannot say why the core
 * faulted, only where.
 *
 * The report is written piece by piece with print_str rather than printf:
 * newlib's formatted output needs about 330 bytes of stack on its own, more
 * than the reserve below leaves once the handler's own frame is counted, and
 * a fault in an interrupt handler would run the report off the bottom of
 * RAM. print_str flushes stdout first, so the order of the output holds.
 */
#include <stddef.h>
#include <stdint.h>

#include "cortexm_regs.h"
#include "cpu.h"
#include "fault_context.h"
#include "fmt.h"
#include "panic.h"
#include "thread.h"
#include "vectors_cortexm.h"

/* Bytes of main stack the report below needs. A main stack
 * pointer closer than this to the bottom of the interrupt stack is treated as
 * corrupted and reset, since printing on it would overwrite the data behind
 * the stack. Written out as a number because the entry code below pastes it
 * into an assembler expression. */
#ifndef HARDFAULT_HANDLER_REQUIRED_STACK_SPACE
#define HARDFAULT_HANDLER_REQUIRED_STACK_SPACE 344
#endif

#define FAULT_STR_(x) #x
#define FAULT_STR(x)  FAULT_STR_(x)

namespace {

/* Exception frame pushed by the core, in ascending address order. */
enum frame_word : unsigned {
    FRAME_R0,
    FRAME_R1,
    FRAME_R2,
    FRAME_R3,
    FRAME_R12,
    FRAME_LR,
    FRAME_PC,
    FRAME_PSR,
    FRAME_WORDS,
};
static_assert(FRAME_WORDS == CORTEXM_EXCEPTION_FRAME_WORDS);

/* Block pushed by hard_fault_default, in ascending address order. */
enum saved_word : unsigned {
    SAVED_R8 = 0,
    SAVED_R4 = 4,
};

constexpr uint32_t EXC_RETURN_THREAD_MODE = 1u << EXC_RETURN_THREAD_MODE_Pos;
constexpr uint32_t PSR_STACK_ALIGNED = 1u << XPSR_STACK_ALIGNED_Pos;

/* Printed in place of the thread name when no thread is active, for example
 * for a fault in the start-up code before the first thread runs. */
constexpr const char NO_THREAD_NAME[] = "(no thread)";

/* Labels of the register lines, one per frame word in the frame's order,
 * each CONTEXT_LABEL_CHARS long: one string, no table of pointers. */
constexpr size_t CONTEXT_LABEL_CHARS = 9;
constexpr char CONTEXT_LABELS[] =
    "   r0: 0x" "   r1: 0x" "   r2: 0x" "   r3: 0x"
    "  r12: 0x" "   lr: 0x" "   pc: 0x" "  psr: 0x";
static_assert(sizeof(CONTEXT_LABELS) == FRAME_WORDS * CONTEXT_LABEL_CHARS + 1);

/* `value` in lower-case hexadecimal without leading zeros: the pc of the
 * debugger hint. */
void print_hex_short(uint32_t value)
{
    char digits[FMT_U32_HEX_DIGITS];
    fmt_u32_hex(digits, value);
    size_t skip = 0;
    while (skip + 1 < FMT_U32_HEX_DIGITS && digits[skip] == '0') {
        ++skip;
    }
    print(digits + skip, FMT_U32_HEX_DIGITS - skip);
}

[[maybe_unused]] void print_exc_return(uint32_t exc_return)
{
    print_str("Misc\nEXC_RET: 0x");
    print_u32_hex(exc_return);
    print_str("\n");
}

[[maybe_unused]] uintptr_t current_stack_pointer()
{
    uintptr_t sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    return sp;
}

} // namespace

extern "C" {

fault_context_t cortexm_fault_context;

[[noreturn]] void hard_fault_handler(uint32_t *sp, uint32_t corrupted,
                                     uint32_t exc_return,
                                     uint32_t *r4_to_r11_stack);

/*
 * Entry of the hard fault. No compiler prologue: the code must see r4 to r11,
 * lr and the stack pointers exactly as the core left them, and may only use
 * the registers the core saved in the exception frame (r0 to r3, r12).
 *
 * 1. The main stack pointer is usable if _sstack + reserve < msp <= _eram;
 *    otherwise it is reset to the top of the interrupt stack (corrupted = 1).
 * 2. The frame is on the process stack if EXC_RETURN bit 2 is set, else on
 *    the (possibly reset) main stack.
 * 3. EXC_RETURN (with a filler word that keeps the stack 8-byte aligned),
 *    then r4..r7 and then r8..r11 are pushed, so the block reads r8, r9,
 *    r10, r11, r4, r5, r6, r7 upwards. ARMv6-M cannot push r8..r11 directly;
 *    they go through r4..r7, which are saved by then.
 * 4. hard_fault_handler(frame, corrupted, exc_return, block) never returns,
 *    so the literal pool can follow the call.
 *
 * The unwind directives tell a debugger where EXC_RETURN and r4..r11 are,
 * so a backtrace from inside the report goes on through the exception into
 * the code that faulted.
 */
__attribute__((naked)) void hard_fault_default(void)
{
    __asm__ volatile(
        "    .syntax unified\n"
        "    mov   r0, sp\n"
        "    ldr   r1, =_sstack + " FAULT_STR(HARDFAULT_HANDLER_REQUIRED_STACK_SPACE) "\n"
        "    cmp   r0, r1\n"
        "    bls   1f\n"
        "    ldr   r1, =_eram\n"
        "    cmp   r0, r1\n"
        "    bhi   1f\n"
        "    movs  r1, #0\n"
        "    b     2f\n"
        "1:  ldr   r0, =_estack\n"
        "    mov   sp, r0\n"
        "    movs  r1, #1\n"
        "2:  movs  r2, #" FAULT_STR(1 << EXC_RETURN_PROCESS_STACK_Pos) "\n"
        "    mov   r3, lr\n"
        "    tst   r3, r2\n"
        "    beq   3f\n"
        "    mrs   r0, psp\n"
        "    b     4f\n"
        "3:  mov   r0, sp\n"
        "4:  mov   r2, lr\n"
        "    push  {r1, lr}\n"
        "    .cfi_adjust_cfa_offset 8\n"
        "    .cfi_rel_offset lr, 4\n"
        "    push  {r4-r7}\n"
        "    .cfi_adjust_cfa_offset 16\n"
        "    .cfi_rel_offset r4, 0\n"
        "    .cfi_rel_offset r5, 4\n"
        "    .cfi_rel_offset r6, 8\n"
        "    .cfi_rel_offset r7, 12\n"
        "    mov   r4, r8\n"
        "    mov   r5, r9\n"
        "    mov   r6, r10\n"
        "    mov   r7, r11\n"
        "    push  {r4-r7}\n"
        "    .cfi_adjust_cfa_offset 16\n"
        "    .cfi_rel_offset r8, 0\n"
        "    .cfi_rel_offset r9, 4\n"
        "    .cfi_rel_offset r10, 8\n"
        "    .cfi_rel_offset r11, 12\n"
        "    mov   r3, sp\n"
        "    bl    hard_fault_handler\n"
        "    .ltorg\n");
}

void hard_fault_handler(uint32_t *sp, uint32_t corrupted, uint32_t exc_return,
                        uint32_t *r4_to_r11_stack)
{
    const uintptr_t isr_stack_bottom = reinterpret_cast<uintptr_t>(_sstack);

#if KAVU_RELEASE
    (void)exc_return;
    if (corrupted) {
        /* no frame to report: the panic's line alone */
        core_panic(PANIC_HARD_FAULT, "HARD FAULT HANDLER");
    }
#else
    if (*static_cast<volatile const uint32_t *>(_sstack) != STACK_CANARY_WORD) {
        print_str("\nISR stack overflowed\n");
    }

    if (corrupted) {
        print_str("Stack pointer corrupted, reset to top of stack\n");
        print_exc_return(exc_return);
        core_panic(PANIC_HARD_FAULT, "HARD FAULT HANDLER");
    }
#endif

    const uint32_t psr = sp[FRAME_PSR];
    const uint32_t pc = sp[FRAME_PC];
    uint32_t *orig_sp = sp + FRAME_WORDS;
    if (psr & PSR_STACK_ALIGNED) {
        ++orig_sp;
    }

#if KAVU_RELEASE
    /* The release form: one line, the pc to look up in the image's map. */
    (void)isr_stack_bottom;
    print_str("Hard fault at pc 0x");
    print_hex_short(pc);
    print_str("\n");
    /* without the debugger's stop in the faulting context: the pc above is
     * what to look up */
    core_panic(PANIC_HARD_FAULT, "HARD FAULT HANDLER");
#else
    print_str("\nContext before hardfault:\n");
    for (unsigned word = 0; word < FRAME_WORDS; word++) {
        print(CONTEXT_LABELS + word * CONTEXT_LABEL_CHARS, CONTEXT_LABEL_CHARS);
        print_u32_hex(sp[word]);
        print_str(word == FRAME_PSR ? "\n\n" : "\n");
    }

    print_exc_return(exc_return);

    if (exc_return & EXC_RETURN_THREAD_MODE) {
        const kernel_pid_t active_pid = thread_getpid();
        const char *name = thread_getname(active_pid);
        print_str("Active thread: ");
        print_s32_dec(active_pid);
        print_str(" \"");
        print_str(name ? name : NO_THREAD_NAME);
        print_str("\"\n");
    }
    else {
        print_str("Hard fault occurred in ISR number ");
        print_s32_dec(static_cast<int>(sp[FRAME_PSR] & CORTEXM_EXCEPTION_NUMBER_Msk) - CORTEXM_EXCEPTION_IRQ_OFFSET);
        print_str("\n");
    }

    print_str("Attempting to reconstruct state for debugging...\n"
              "In GDB:\n  set $pc=0x");
    print_hex_short(pc);
    print_str("\n  frame 0\n  bt\n");

    const int stack_left = static_cast<int>(current_stack_pointer() - isr_stack_bottom)
                           - HARDFAULT_HANDLER_REQUIRED_STACK_SPACE;
    if (stack_left < 0) {
        print_str("\nISR stack overflowed by at least ");
        print_s32_dec(-stack_left);
        print_str(" bytes.\n");
    }
#endif

    /* Kept for the panic's breakpoint, which stops a debugger in exactly
     * this context (panic_arch). */
    uint32_t *const context = cortexm_fault_context.regs;
    for (unsigned n = 0; n < 4; n++) {
        context[n] = sp[FRAME_R0 + n];
        context[4 + n] = r4_to_r11_stack[SAVED_R4 + n];
        context[8 + n] = r4_to_r11_stack[SAVED_R8 + n];
    }
    context[12] = sp[FRAME_R12];
    context[FAULT_CONTEXT_LR] = sp[FRAME_LR];
    context[FAULT_CONTEXT_SP] = reinterpret_cast<uintptr_t>(orig_sp);

    /* Put the faulting context back before panicking: r2, r3, r12 and lr
     * from the frame, r8..r11 and r4..r7 from the block the entry pushed,
     * the stack pointer as it was before the exception. Only r0, r1 (the
     * panic's arguments) and lr (the call) differ then, so a debugger
     * stopped on entry to the panic can set the printed pc and walk the
     * faulting stack. Nothing the compiler manages may be touched after
     * the stack pointer moves, hence one block ending in the call. */
    register uint32_t *frame asm("r0") = sp;
    register const char *message asm("r1") = "HARD FAULT HANDLER";
    register uint32_t *block asm("r2") = r4_to_r11_stack;
    register uint32_t *stack asm("r3") = orig_sp;
    __asm__ volatile(
        "    .syntax unified\n"
        "    mov   r12, r3\n"
        "    ldmia r2!, {r4-r7}\n"
        "    mov   r8, r4\n"
        "    mov   r9, r5\n"
        "    mov   r10, r6\n"
        "    mov   r11, r7\n"
        "    ldmia r2!, {r4-r7}\n"
        "    mov   sp, r12\n"
        "    ldr   r2, [r0, %[lr_at]]\n"
        "    mov   lr, r2\n"
        "    ldr   r2, [r0, %[r12_at]]\n"
        "    mov   r12, r2\n"
        "    ldr   r2, [r0, %[r2_at]]\n"
        "    ldr   r3, [r0, %[r3_at]]\n"
        "    movs  r0, %[code]\n"
        "    bl    core_panic\n"
        :
        : "r"(frame), "r"(message), "r"(block), "r"(stack),
          [code] "i"(PANIC_HARD_FAULT),
          [lr_at] "i"(FRAME_LR * 4), [r12_at] "i"(FRAME_R12 * 4),
          [r2_at] "i"(FRAME_R2 * 4), [r3_at] "i"(FRAME_R3 * 4)
        : "memory");
    __builtin_unreachable();
}

__attribute__((weak)) void nmi_handler(void)
{
    core_panic(PANIC_NMI_HANDLER, "NMI HANDLER");
}

void dummy_handler_default(void)
{
    core_panic(PANIC_DUMMY_HANDLER, "DUMMY HANDLER");
}

/* SysTick has no user in this system; a weak alias lets one be bound. */
void isr_systick(void) __attribute__((weak, alias("dummy_handler_default")));

} // extern "C"
