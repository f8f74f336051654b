/*
 * Kernel panic: the one place the system stops after an error it cannot
 * recover from.
 */
#ifndef PANIC_H
#define PANIC_H

#include "kernel_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Panic codes, one byte. */
typedef enum __attribute__((packed)) {
    PANIC_GENERAL_ERROR,  /**< 0 */
    PANIC_SOFT_REBOOT,    /**< 1 */
    PANIC_HARD_REBOOT,    /**< 2 */
    PANIC_ASSERT_FAIL,    /**< 3: failed assert */
    PANIC_EXPECT_FAIL,    /**< 4: failed expect */
    PANIC_NMI_HANDLER,    /**< 5: non-maskable interrupt */
    PANIC_HARD_FAULT,     /**< 6: hard fault */
    PANIC_DUMMY_HANDLER,  /**< 7: interrupt without a handler */
    PANIC_SSP,            /**< 8 */
    PANIC_STACK_OVERFLOW, /**< 9: a thread overwrote its stack marker */
    PANIC_UNDEFINED,      /**< 10 */
} core_panic_t;

/**
 * Report the error (the first panic only), mask interrupts, let the CPU
 * layer add its part and halt the core. Callable from any context.
 */
NORETURN void core_panic(core_panic_t crash_code, const char *message);

/**
 * Application hook, called once by the first panic before anything is
 * printed. The default does nothing; an application replaces it by defining
 * its own.
 */
void panic_app(core_panic_t crash_code, const char *message);

#ifdef __cplusplus
}
#endif

#endif /* PANIC_H */
