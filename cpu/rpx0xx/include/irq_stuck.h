/*
 * Stuck interrupt lines. A device handler that finds nothing of its own
 * raised and enabled does nothing, but counts the entry; one that finds work
 * clears the count. IRQ_STUCK_LIMIT entries in a row with nothing to do mean
 * that the line is held high by something the driver cannot clear (or pended
 * over and over): left alone the core would re-enter the handler for ever and
 * starve every thread, so the driver reports the line and panics.
 */
#ifndef IRQ_STUCK_H
#define IRQ_STUCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Entries in a row with nothing raised that make a line stuck. */
#define IRQ_STUCK_LIMIT (1000U)

/** Prints "interrupt line N stuck ..." and panics; never returns. */
__attribute__((noreturn)) void irq_stuck_panic(unsigned line);

/** A handler entry of @p line that found nothing to do. */
static inline void irq_spurious_entry(uint16_t *count, unsigned line)
{
    if (++*count >= IRQ_STUCK_LIMIT) {
        irq_stuck_panic(line);
    }
}

#ifdef __cplusplus
}
#endif

#endif /* IRQ_STUCK_H */
