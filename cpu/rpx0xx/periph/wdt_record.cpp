/*
 * The part of the watchdog that every image holds: the reset record a panic
 * leaves, and the feed of the idle path. The rest of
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
};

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
