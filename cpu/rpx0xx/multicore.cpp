/*
 * Core 1: the launch through the boot ROM's FIFO handshake, core 1's reset,
 * its default vector table and its end of a panic or fault (multicore.h).
 *
 * The launch, as the datasheet's boot ROM chapter gives it: core 1 waits in
 * the ROM for the words 0, 0, 1, vector table, stack pointer, entry point on
 * its RX FIFO and echoes each. A wrong echo starts the sequence over. Before
 * each 0 core 0 drains its own RX FIFO (core 1 may have pushed before it
 * waited) and sends an event, as core 1 may sleep waiting for room. The ROM
 * then sets VTOR and MSP from the words and jumps to the entry point, which
 * is _core1_start here: it calls the launched function with its argument.
 */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "cortexm_regs.h"
#include "cpu_conf.h"
#include "fmt.h"
#include "irq.h"
#include "multicore.h"
#include "rp2040_regs.h"
#include "sio_fifo.h"
#include "vectors_cortexm.h"

namespace {

/* Restarts of the handshake, and polls of one echo, before the launch
 * gives up: core 1's ROM answers within microseconds once out of reset. */
constexpr unsigned HANDSHAKE_TRIES = 8;
constexpr unsigned ECHO_POLLS = 100000;

constexpr unsigned FIFO_IRQ = SIO_IRQ_PROC0_IRQn;
constexpr uintptr_t THUMB_BIT = 1;
constexpr uintptr_t STACK_ALIGN = 8;

/* What core 1 runs, written by core 0 before the handshake. */
struct launch_t {
    multicore_entry_t entry;
    void *arg;
};
launch_t _launch;

/* Written by both cores, one word each: core 0 launches and resets, core 1
 * records its end. */
volatile multicore_core1_state_t _state;
const char *volatile _failure;
/* Core 1's own: set by its first panic, so a fault inside the report
 * only halts. */
volatile bool _core1_crashed;

inline void _sev()
{
    __asm__ volatile("sev" : : : "memory");
}

inline void _wfe()
{
    __asm__ volatile("wfe" : : : "memory");
}

bool _inside(uintptr_t start, uintptr_t end, uintptr_t lo, uintptr_t hi)
{
    return start >= lo && end >= start && end <= hi;
}

bool _in_code_or_ram(uintptr_t start, uintptr_t end)
{
    return _inside(start, end, reinterpret_cast<uintptr_t>(_rom_start_addr),
                   reinterpret_cast<uintptr_t>(_erom)) ||
           _inside(start, end, reinterpret_cast<uintptr_t>(_sram), reinterpret_cast<uintptr_t>(_eram));
}

/* One word of the handshake: push it (waiting for room), then wait for the
 * echo. False when no echo came within ECHO_POLLS. */
bool _exchange(uint32_t word, uint32_t *echo)
{
    for (unsigned n = 0; !(SIO_FIFO->FIFO_ST & SIO_FIFO_ST_RDY_Msk); n++) {
        if (n == ECHO_POLLS) {
            return false;
        }
    }
    SIO_FIFO->FIFO_WR = word;
    _sev();
    for (unsigned n = 0; !(SIO_FIFO->FIFO_ST & SIO_FIFO_ST_VLD_Msk); n++) {
        if (n == ECHO_POLLS) {
            return false;
        }
    }
    *echo = SIO_FIFO->FIFO_RD;
    return true;
}

bool _handshake(const uint32_t (&sequence)[6])
{
    unsigned restarts = 0;
    for (unsigned step = 0; step < 6;) {
        const uint32_t word = sequence[step];
        if (word == 0) {
            (void)sio_fifo_drain(); /* ends with the event */
        }
        uint32_t echo;
        if (!_exchange(word, &echo)) {
            return false;
        }
        if (echo == word) {
            step++;
        }
        else if (++restarts == HANDSHAKE_TRIES) {
            return false;
        }
        else {
            step = 0;
        }
    }
    return true;
}

/* Core 1's report, composed here and printed by core 0 when the FIFO
 * feeds a mailbox (the console is core 0's), else by core 1 itself. */
constexpr size_t REPORT_BYTES = 512;
char _report[REPORT_BYTES];
size_t _report_len;

void _out(const char *s)
{
    while (*s != '\0' && _report_len < REPORT_BYTES - 1) {
        _report[_report_len++] = *s++;
    }
    _report[_report_len] = '\0';
}

void _out_hex(uint32_t value)
{
    char digits[FMT_U32_HEX_DIGITS + 1];
    digits[fmt_u32_hex(digits, value)] = '\0';
    _out(digits);
}

void _out_dec(int32_t value)
{
    char digits[12];
    digits[fmt_s32_dec(digits, value)] = '\0';
    _out(digits);
}

[[noreturn]] void _halt_core1()
{
    irq_disable();
    for (;;) {
        _wfe();
    }
}

} // namespace

extern "C" {

/* The entry point core 1's ROM jumps to: thread mode, on the launch's
 * stack, VTOR set. */
[[noreturn]] void _core1_start(void)
{
    _launch.entry(_launch.arg);
    _state = MULTICORE_CORE1_RETURNED;
    _halt_core1();
}

/* The FIFO driver's handler would take the ROM's words: its line stays
 * masked while core 1 restarts and for the handshake. */
bool _mask_feed()
{
    const uint32_t line = 1UL << FIFO_IRQ;
    const bool fed = (NVIC->ISER[0] & line) != 0;
    NVIC->ICER[0] = line;
    return fed;
}

void _unmask_feed(bool fed)
{
    if (fed) {
        const uint32_t line = 1UL << FIFO_IRQ;
        NVIC->ICPR[0] = line;
        NVIC->ISER[0] = line;
    }
}

void _reset_core1()
{
    io_reg_atomic_set(&PSM->FRCE_OFF, PSM_PROC1_Msk);
    while (PSM->DONE & PSM_PROC1_Msk) {
    }
    _state = MULTICORE_CORE1_OFF;
    (void)sio_fifo_drain();
    io_reg_atomic_clear(&PSM->FRCE_OFF, PSM_PROC1_Msk);
    /* Core 1's ROM drains its own FIFO, then tells so with a 0. */
    for (unsigned n = 0; n < ECHO_POLLS; n++) {
        if (SIO_FIFO->FIFO_ST & SIO_FIFO_ST_VLD_Msk) {
            (void)SIO_FIFO->FIFO_RD;
            break;
        }
    }
}

void multicore_reset_core1(void)
{
    const bool fed = _mask_feed();
    _reset_core1();
    _unmask_feed(fed);
}

int multicore_launch(multicore_entry_t entry, void *arg, void *stack, size_t stack_size,
                     const isr_t *vector_table)
{
    if (multicore_core_id() != 0) {
        return -EPERM;
    }
    const uintptr_t code = reinterpret_cast<uintptr_t>(entry);
    if (!(code & THUMB_BIT) || !_in_code_or_ram(code & ~THUMB_BIT, (code & ~THUMB_BIT) + 2)) {
        return -EINVAL;
    }
    const uintptr_t bottom = reinterpret_cast<uintptr_t>(stack);
    const uintptr_t top = bottom + stack_size;
    if (stack == NULL || bottom % STACK_ALIGN != 0 || stack_size % STACK_ALIGN != 0 ||
        stack_size < MULTICORE_STACK_MIN ||
        !_inside(bottom, top, reinterpret_cast<uintptr_t>(_sram), reinterpret_cast<uintptr_t>(_eram))) {
        return -EINVAL;
    }
    const isr_t *const table = vector_table != NULL ? vector_table : multicore_core1_vectors;
    const uintptr_t vectors = reinterpret_cast<uintptr_t>(table);
    if (vectors % MULTICORE_VECTORS_ALIGN != 0 ||
        !_in_code_or_ram(vectors, vectors + MULTICORE_VECTORS_WORDS * sizeof(isr_t))) {
        return -EINVAL;
    }

    const bool fed = _mask_feed();
    _reset_core1();
    _launch.entry = entry;
    _launch.arg = arg;
    _failure = NULL;
    _core1_crashed = false;
    _report_len = 0;
    _sio_fifo_restart();
    _state = MULTICORE_CORE1_RUNNING;

    const uint32_t sequence[6] = {0, 0, 1, static_cast<uint32_t>(vectors), static_cast<uint32_t>(top),
                                  reinterpret_cast<uint32_t>(&_core1_start)};
    const bool launched = _handshake(sequence);
    if (!launched) {
        _reset_core1();
    }
    _unmask_feed(fed);
    if (!launched) {
        return -ETIMEDOUT;
    }
    return 0;
}

multicore_core1_state_t multicore_core1_state(void)
{
    return _state;
}

const char *multicore_core1_failure(void)
{
    return _failure;
}

void multicore_core1_panic(core_panic_t crash_code, const char *message)
{
    (void)crash_code;
    irq_disable();
    if (!_core1_crashed) {
        _core1_crashed = true;
        _out("*** KAVU core 1 panic:\n");
        _out(message);
        _out("\n");
        const uint32_t exception = irq_arch_active_exception();
        if (exception != 0) {
            _out("Inside isr ");
            _out_dec(static_cast<int32_t>(exception) - CORTEXM_EXCEPTION_IRQ_OFFSET);
            _out("\n");
        }
        _out("\n*** core 1 halted; core 0 runs on.\n\n");
        _failure = message;
        _state = MULTICORE_CORE1_FAILED;
        /* The end marker follows core 1's last word; core 0's handler tells
         * it by the count and prints the report. Without a feed the report
         * is core 1's to print. */
        if (!_sio_fifo_core1_failed()) {
            multicore_print_core1_report();
        }
    }
    _halt_core1();
}

void multicore_core1_assert_failed(uint32_t caller)
{
    if (!_core1_crashed) {
        _out_hex(caller);
        _out("\n");
    }
    multicore_core1_panic(PANIC_ASSERT_FAIL, "FAILED ASSERTION.");
}

void multicore_print_core1_report(void)
{
    if (_report_len != 0) {
        print(_report, _report_len);
        _report_len = 0;
    }
}

/* The hard fault of core 1, reached from its naked entry with the frame the
 * core pushed and EXC_RETURN. */
[[noreturn]] void _core1_hard_fault_report(const uint32_t *frame, uint32_t exc_return)
{
    static constexpr char LABELS[] =
        "   r0: 0x\0   r1: 0x\0   r2: 0x\0   r3: 0x\0  r12: 0x\0   lr: 0x\0   pc: 0x\0  psr: 0x";
    constexpr size_t LABEL = 10;
    if (!_core1_crashed) {
        const uintptr_t at = reinterpret_cast<uintptr_t>(frame);
        _out("\nContext before hardfault on core 1:\n");
        if (at % 4 == 0 && _inside(at, at + 4 * CORTEXM_EXCEPTION_FRAME_WORDS,
                                   reinterpret_cast<uintptr_t>(_sram), reinterpret_cast<uintptr_t>(_eram))) {
            for (unsigned word = 0; word < CORTEXM_EXCEPTION_FRAME_WORDS; word++) {
                _out(LABELS + word * LABEL);
                _out_hex(frame[word]);
                _out(word + 1 == CORTEXM_EXCEPTION_FRAME_WORDS ? "\n\n" : "\n");
            }
        }
        else {
            _out("(stack pointer 0x");
            _out_hex(at);
            _out(" outside SRAM: no frame)\n\n");
        }
        _out("Misc\nEXC_RET: 0x");
        _out_hex(exc_return);
        _out("\n");
    }
    multicore_core1_panic(PANIC_HARD_FAULT, "HARD FAULT HANDLER");
}

/* Entry of core 1's hard fault: the frame is on the stack EXC_RETURN names. */
__attribute__((naked)) void _core1_hard_fault(void)
{
    __asm__ volatile(
        "    .syntax unified\n"
        "    mov   r1, lr\n"
        "    movs  r2, #4\n"
        "    tst   r1, r2\n"
        "    beq   1f\n"
        "    mrs   r0, psp\n"
        "    b     2f\n"
        "1:  mrs   r0, msp\n"
        "2:  ldr   r3, =_core1_hard_fault_report\n"
        "    bx    r3\n"
        "    .ltorg\n");
}

void _core1_nmi(void)
{
    multicore_core1_panic(PANIC_NMI_HANDLER, "NMI HANDLER");
}

void _core1_unexpected(void)
{
    multicore_core1_panic(PANIC_DUMMY_HANDLER, "DUMMY HANDLER");
}

#define CORE1_LINE _core1_unexpected

alignas(MULTICORE_VECTORS_ALIGN) const isr_t multicore_core1_vectors[MULTICORE_VECTORS_WORDS] = {
    nullptr,            /*  0 initial SP: the launch gives it */
    _core1_unexpected,  /*  1 reset */
    _core1_nmi,         /*  2 NMI */
    _core1_hard_fault,  /*  3 HardFault */
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, /* 4..10 reserved */
    _core1_unexpected,  /* 11 SVCall */
    nullptr, nullptr,   /* 12, 13 reserved */
    _core1_unexpected,  /* 14 PendSV */
    _core1_unexpected,  /* 15 SysTick */
    CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE,
    CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE,
    CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE,
    CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE, CORE1_LINE,
};

} // extern "C"
