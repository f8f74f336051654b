/*
 * Core 1: launching a function on the second core, and what the kernel
 * knows about it.
 *
 * The kernel and its threads run on core 0. multicore_launch resets core 1
 * through the power-on state machine and starts a function there with a
 * stack and a vector table of its own, through the boot ROM's launch
 * handshake on the inter-core FIFOs. The function runs bare, in thread mode
 * on the main stack, outside the scheduler: from core 1 call only what
 * keeps no kernel state (the FIFO driver's core-1 side, spinlocks, pure
 * functions, printing). A panic or a fault on core 1 prints a report naming
 * core 1 and halts core 1 alone; core 0 runs on and sees the state
 * MULTICORE_CORE1_FAILED. docs/multicore.md has the design.
 */
#ifndef MULTICORE_H
#define MULTICORE_H

#include <stddef.h>
#include <stdint.h>

#include "kernel_defines.h"
#include "panic.h"
#include "rp2040_regs.h"
#include "vectors_cortexm.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A function launched on core 1. */
typedef void (*multicore_entry_t)(void *arg);

/** What core 1 does, as the kernel knows it. */
typedef enum {
    MULTICORE_CORE1_OFF = 0,  /**< never launched, or held in reset */
    MULTICORE_CORE1_RUNNING,  /**< launched; its function has not returned */
    MULTICORE_CORE1_RETURNED, /**< its function returned; core 1 sleeps */
    MULTICORE_CORE1_FAILED,   /**< it panicked or faulted and halted */
} multicore_core1_state_t;

/** Smallest stack multicore_launch takes: a fault report's frames fit. */
#define MULTICORE_STACK_MIN (256U)
/** Words of a core-1 vector table: the core's 16 slots and 32 lines. */
#define MULTICORE_VECTORS_WORDS (16U + 32U)
/** Alignment VTOR asks of a vector table of 48 words. */
#define MULTICORE_VECTORS_ALIGN (256U)

/** The executing core: 0 or 1 (SIO CPUID). */
static inline __attribute__((always_inline)) unsigned multicore_core_id(void)
{
    return SIO->CPUID;
}

/**
 * Launch `entry(arg)` on core 1, with its stack [stack, stack + stack_size)
 * and `vector_table` (NULL: multicore_core1_vectors, whose handlers report
 * and halt). Core 1 is reset first, so whatever it ran stops. Returns 0
 * once core 1 has taken the entry point; -EINVAL, without touching core 1,
 * for an entry that is not Thumb code in flash or SRAM, a stack that is
 * NULL, not 8-byte aligned at both ends, smaller than MULTICORE_STACK_MIN
 * or not inside SRAM, or a vector table not aligned to 256 bytes or not in
 * flash or SRAM; -EPERM when called on core 1; -ETIMEDOUT when the boot
 * ROM of core 1 did not answer the handshake. Thread context on core 0;
 * masks the FIFO driver's interrupt meanwhile.
 */
int multicore_launch(multicore_entry_t entry, void *arg, void *stack, size_t stack_size,
                     const isr_t *vector_table);

/** Hold core 1 in reset and let it go again into its boot ROM, where it
 *  waits for a launch. The state turns MULTICORE_CORE1_OFF. Core 0 only. */
void multicore_reset_core1(void);

/** Core 1's state. */
multicore_core1_state_t multicore_core1_state(void);

/** The panic or fault message core 1 halted with, NULL while it has not. */
const char *multicore_core1_failure(void);

/** A failed assertion on core 1: its report starts with the caller's
 * address (`caller`, as core 0's does), then multicore_core1_panic. */
NORETURN void multicore_core1_assert_failed(uint32_t caller);

/** Print core 1's failure report if it is still unprinted (core 0). */
void multicore_print_core1_report(void);

/** Core 1's default vector table: every exception reports and halts core 1. */
extern const isr_t multicore_core1_vectors[MULTICORE_VECTORS_WORDS];

/**
 * Core 1's end of a panic (core_panic on core 1 comes here): print
 * "*** KAVU core 1 panic:", the message, the exception it was raised in,
 * "*** core 1 halted; core 0 runs on.", record the failure and halt core 1
 * with its interrupts masked. Core 0 is not stopped: while the FIFO feeds a
 * mailbox, core 1 sends an end marker after its last word, and core 0's
 * handler prints the report and wakes the receiver (-EPIPE); without a
 * feed core 1 prints the report itself.
 */
NORETURN void multicore_core1_panic(core_panic_t crash_code, const char *message);

#ifdef __cplusplus
}
#endif

#endif /* MULTICORE_H */
