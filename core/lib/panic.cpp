/*
 * Kernel panic: report once, then halt.
 */
#include <stdio.h>

#include "cpu.h"
#include "irq.h"
#include "panic.h"
#include "periph/pm.h"

namespace {

/* Set by the first panic and never cleared: a panic raised while the first
 * one reports (from the console path, a fault or a handler) only halts. */
volatile int crashed;

} // namespace

extern "C" {

__attribute__((weak)) void panic_app(core_panic_t crash_code, const char *message)
{
    (void)crash_code;
    (void)message;
}

void core_panic(core_panic_t crash_code, const char *message)
{
    if (crashed == 0) {
        crashed = 1;
        panic_app(crash_code, message);
        printf("*** KAVU kernel panic:\n%s\n\n", message);
        puts("*** halted.\n");
    }

    irq_disable();
    panic_arch();
    pm_off();
    for (;;) {
    }
}

} // extern "C"
