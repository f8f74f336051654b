/*
 * The watchdog timer and the boot's report of the reset record. The record
 * lives in SCRATCH0..3, which a watchdog reset leaves as they were (only a
 * power-on or the RUN pin resets the watchdog block), so the next boot can
 * say why the last one ended: the watchdog ran out while armed, or a panic
 * halted the core (and the watchdog, no longer fed, reset it; or a debugger
 * or the emulator looks at the record of a panic that could print nothing).
 */
#include <errno.h>
#include <stddef.h>

#include "auto_init.h"
#include "fmt.h"
#include "irq.h"
#include "periph/wdt.h"
#include "periph_conf.h"
#include "periph_cpu.h"
#include "rp2040_regs.h"
#include "vectors_cortexm.h"
#include "wdt_record.h"

namespace {

/* The counter goes down by two per 1 MHz tick (erratum RP2040-E1). */
constexpr uint32_t LOAD_PER_MS = 2000;
/* The longest panic message the report prints from flash. */
constexpr unsigned MESSAGE_MAX = 64;

bool _record_valid(void)
{
    const volatile uint32_t *scratch = WATCHDOG->SCRATCH;
    return scratch[RECORD_MAGIC] == WDT_RECORD_MAGIC &&
           scratch[RECORD_CHECK] == wdt_record_check(WDT_RECORD_MAGIC, scratch[RECORD_KIND], scratch[RECORD_DETAIL]);
}

/* A panic message is a constant text in flash; the record may come from
 * another image, so it is printed only from there, up to its NUL or
 * MESSAGE_MAX bytes. */
void _print_message(uint32_t address)
{
    const uintptr_t start = reinterpret_cast<uintptr_t>(_rom_start_addr);
    const uintptr_t end = reinterpret_cast<uintptr_t>(_etext);
    if (address < start || address >= end) {
        print_str("(message not in this image)");
        return;
    }
    char text[MESSAGE_MAX + 1];
    const char *message = reinterpret_cast<const char *>(address);
    unsigned n = 0;
    while (n < MESSAGE_MAX && address + n < end && message[n] != '\0') {
        text[n] = message[n];
        n++;
    }
    text[n] = '\0';
    print_str(text);
}

void _auto_init_wdt(void)
{
    wdt_report_reset();
#if KAVU_WATCHDOG_MS > 0
    (void)wdt_start(KAVU_WATCHDOG_MS);
#endif
}

} // namespace

/* Runs before the start synchronisation, so the report precedes the prompt. */
AUTO_INIT(_auto_init_wdt, AUTO_INIT_PRIO_MOD_WDT);

extern "C" {

int wdt_start(uint32_t timeout_ms)
{
    if (timeout_ms == 0 || timeout_ms > WDT_TIMEOUT_MAX_MS) {
        return -EINVAL;
    }
    rpx0xx_tick_start();
    /* the reset restarts everything but the oscillators, which keep running */
    PSM->WDSEL = PSM_ALL_Msk & ~(PSM_ROSC_Msk | PSM_XOSC_Msk);
    const uint32_t load = timeout_ms * LOAD_PER_MS;
    const unsigned state = irq_disable();
    wdt_idle_feed.reload = load;
    WATCHDOG->LOAD = load;
    wdt_record(WDT_RECORD_ARMED, timeout_ms);
    io_reg_atomic_set(&WATCHDOG->CTRL, WATCHDOG_CTRL_ENABLE_Msk);
    irq_restore(state);
    return 0;
}

void wdt_stop(void)
{
    const unsigned state = irq_disable();
    io_reg_atomic_clear(&WATCHDOG->CTRL, WATCHDOG_CTRL_ENABLE_Msk);
    wdt_idle_feed.reload = 0;
    WATCHDOG->SCRATCH[RECORD_MAGIC] = 0;
    irq_restore(state);
}

void wdt_report_reset(void)
{
    const uint32_t reason = WATCHDOG->REASON;
    const bool valid = _record_valid();
    const uint32_t kind = WATCHDOG->SCRATCH[RECORD_KIND];
    const uint32_t detail = WATCHDOG->SCRATCH[RECORD_DETAIL];
    const bool panicked = valid && (kind & RECORD_KIND_MASK) == WDT_RECORD_PANIC;

    if (reason & (WATCHDOG_REASON_TIMER_Msk | WATCHDOG_REASON_FORCE_Msk)) {
        /* it may still be enabled, counted out: off until armed again */
        io_reg_atomic_clear(&WATCHDOG->CTRL, WATCHDOG_CTRL_ENABLE_Msk);
    }
    if (reason & WATCHDOG_REASON_TIMER_Msk) {
        print_str("*** reset by the watchdog: ");
        if (panicked) {
            print_str("the last boot halted in a kernel panic: ");
            _print_message(detail);
        }
        else if (valid && kind == WDT_RECORD_ARMED) {
            print_str("the core did not go idle for ");
            print_u32_dec(detail);
            print_str(" ms (a handler stuck, interrupts masked, or a thread busy without feeding it)");
        }
        else {
            print_str("its count ran out");
        }
        print_str("\n");
    }
    else if (reason & WATCHDOG_REASON_FORCE_Msk) {
        print_str("*** reset by the watchdog: forced by the firmware\n");
    }
    else if (panicked) {
        print_str("*** the last boot ended in a kernel panic: ");
        _print_message(detail);
        print_str("\n");
    }
    WATCHDOG->SCRATCH[RECORD_MAGIC] = 0;
}

} // extern "C"
