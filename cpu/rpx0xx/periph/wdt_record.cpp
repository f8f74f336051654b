/*
 * The part of the watchdog that every image holds: the reset record a panic
 * leaves, the feed, and the watchdog's stop and start around the idle sleep. The rest of
 * the driver (cpu/rpx0xx/periph/wdt.cpp) is linked only when used.
 */
#include <stddef.h>

#include "periph/wdt.h"
#include "rp2040_regs.h"
#include "wdt_record.h"

extern "C" void wdt_record(uint32_t kind, uint32_t detail)
{
    volatile uint32_t *scratch = WATCHDOG->SCRATCH;
    scratch[RECORD_MAGIC] = 0;
    scratch[RECORD_KIND] = kind;
    scratch[RECORD_DETAIL] = detail;
    scratch[RECORD_CHECK] = wdt_record_check(WDT_RECORD_MAGIC, kind, detail);
    scratch[RECORD_MAGIC] = WDT_RECORD_MAGIC;
}

extern "C" {

wdt_idle_feed_t wdt_idle_feed = {
    .reload = 0,
    .load_register = WATCHDOG_BASE + offsetof(WATCHDOG_Type, LOAD),
    .ctrl_clear = WATCHDOG_BASE + offsetof(WATCHDOG_Type, CTRL) + 0x3000U,
    .ctrl_set = WATCHDOG_BASE + offsetof(WATCHDOG_Type, CTRL) + 0x2000U,
};
static_assert(offsetof(wdt_idle_feed_t, reload) == WDT_IDLE_RELOAD &&
              offsetof(wdt_idle_feed_t, load_register) == WDT_IDLE_LOAD &&
              offsetof(wdt_idle_feed_t, ctrl_clear) == WDT_IDLE_CTRL_CLEAR &&
              offsetof(wdt_idle_feed_t, ctrl_set) == WDT_IDLE_CTRL_SET,
              "the context switch's idle loop reads these offsets");
static_assert(WATCHDOG_CTRL_ENABLE_Msk == 1UL << WDT_IDLE_ENABLE_POS);

void wdt_idle_sleep(void)
{
    if (wdt_idle_feed.reload != 0) {
        io_reg_atomic_clear(&WATCHDOG->CTRL, WATCHDOG_CTRL_ENABLE_Msk);
    }
}

void wdt_idle_wake(void)
{
    const uint32_t reload = wdt_idle_feed.reload;
    if (reload != 0) {
        WATCHDOG->LOAD = reload;
        io_reg_atomic_set(&WATCHDOG->CTRL, WATCHDOG_CTRL_ENABLE_Msk);
    }
}

void wdt_feed(void)
{
    const uint32_t reload = wdt_idle_feed.reload;
    /* while off, LOAD is left alone: a watchdog still enabled by an
     * earlier boot would count a zero load out at once */
    if (reload != 0) {
        WATCHDOG->LOAD = reload;
    }
}

void wdt_note_panic(uint8_t crash_code, const char *message)
{
    wdt_record(WDT_RECORD_PANIC | ((uint32_t)crash_code << RECORD_CODE_POS),
               reinterpret_cast<uintptr_t>(message));
}

} // extern "C"
