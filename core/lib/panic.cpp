/*
 * Kernel panic: report once, then halt.
 */
#include "cpu.h"
#include "fmt.h"
#include "irq.h"
#include "multicore.h"
#include "panic.h"
#include "periph/pm.h"
#include "periph/wdt.h"

namespace {

/* Set by the first panic and never cleared: a panic raised while the first
 * one reports (from the console path, a fault or a handler) only halts. */
volatile int crashed;

} // namespace

extern "C" {

#pragma weak multicore_core1_panic

__attribute__((weak)) void panic_app(core_panic_t crash_code, const char *message)
{
    (void)crash_code;
    (void)message;
}

void core_panic(core_panic_t crash_code, const char *message)
{
    /* Core 1 reports as core 1 and halts alone; core 0 runs on. The
     * reference is weak: an image that never launches core 1 links none of
     * the multicore code. */
    if (multicore_core_id() != 0 && multicore_core1_panic != nullptr) {
        multicore_core1_panic(crash_code, message);
    }
    if (crashed == 0) {
        crashed = 1;
        panic_app(crash_code, message);
        /* kept across a watchdog reset, and seen even when nothing prints */
        wdt_note_panic(crash_code, message);
        /* Printed without stdio: a panic must not depend on the C library's
         * streams, and an image without printf must not pull them in. */
        print_str("*** KAVU kernel panic:\n");
        print_str(message);
        print_str("\n\n*** halted.\n\n");
    }

    irq_disable();
    panic_arch();
    pm_off();
    for (;;) {
    }
}

} // extern "C"
