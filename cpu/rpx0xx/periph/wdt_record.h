/*
 * The reset record in WATCHDOG SCRATCH0..3 (the layout is in periph/wdt.h),
 * shared by the watchdog driver and the panic's note.
 */
#ifndef WDT_RECORD_H
#define WDT_RECORD_H

#include <stdint.h>

#include "periph/wdt.h"
#include "rp2040_regs.h"

/* Word indices of the record in SCRATCH. */
constexpr unsigned RECORD_MAGIC = 0, RECORD_KIND = 1, RECORD_DETAIL = 2, RECORD_CHECK = 3;
/* SCRATCH1: the kind in bits 7..0, a panic's code in bits 15..8. */
constexpr unsigned RECORD_CODE_POS = 8;
constexpr uint32_t RECORD_KIND_MASK = 0xFF;

/** The check word of a record. */
constexpr uint32_t wdt_record_check(uint32_t magic, uint32_t kind, uint32_t detail)
{
    return ~(magic ^ kind ^ detail);
}

/** Writes a record; invalid while it changes. */
extern "C" void wdt_record(uint32_t kind, uint32_t detail);

#endif /* WDT_RECORD_H */
