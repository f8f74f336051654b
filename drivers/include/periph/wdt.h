/*
 * The watchdog: armed and fed by the kernel, and the record of why the last
 * boot ended, kept in the watchdog's scratch registers across a watchdog
 * reset.
 *
 * Once armed, the kernel feeds it each time the core goes idle, and stops it
 * while the core sleeps there: only then has every handler returned and no
 * thread has work left. On waking, before any handler runs, it loads the full
 * timeout and starts it again. So a core stuck in a handler, in the fault or
 * NMI path, or busy with interrupts masked stops the feeds and the watchdog
 * resets the chip, while a core that sleeps long (waiting for input) is left
 * alone. A thread that keeps the core busy for longer than the timeout (a
 * long polled print included) feeds it itself with wdt_feed. The next boot
 * prints the reason before the application starts (see docs/robustness.md).
 */
#ifndef PERIPH_WDT_H
#define PERIPH_WDT_H

/* Offsets in wdt_idle_feed_t, for the context switch's idle loop. */
#define WDT_IDLE_RELOAD     0
#define WDT_IDLE_LOAD       4
#define WDT_IDLE_CTRL_CLEAR 8
#define WDT_IDLE_CTRL_SET   12
/* CTRL.ENABLE, bit 30 */
#define WDT_IDLE_ENABLE_POS 30

#ifndef __ASSEMBLER__

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The longest timeout: LOAD holds 24 bits and the counter goes down by two
 * per microsecond tick (erratum RP2040-E1). */
#define WDT_TIMEOUT_MAX_MS (0xFFFFFFUL / 2000UL)

/** Words of the reset record in WATCHDOG SCRATCH0..3 (4..7 belong to the
 * boot ROM). */
#define WDT_RECORD_MAGIC      (0x4B415655UL) /**< SCRATCH0: "KAVU" */
#define WDT_RECORD_ARMED      (1U)           /**< SCRATCH1 kind: armed, SCRATCH2 the timeout in ms */
#define WDT_RECORD_PANIC      (2U)           /**< SCRATCH1 kind: panicked, code in bits 15..8, SCRATCH2 the message */
/* SCRATCH3 is the complement of SCRATCH0 ^ SCRATCH1 ^ SCRATCH2. */

/** What the idle path needs, at the WDT_IDLE_ offsets: the reload value, 0
 * while the watchdog is off; the addresses of LOAD and of CTRL's clear and
 * set aliases. */
typedef struct {
    volatile uint32_t reload;
    uint32_t load_register;
    uint32_t ctrl_clear;
    uint32_t ctrl_set;
} wdt_idle_feed_t;
extern wdt_idle_feed_t wdt_idle_feed;

/** The idle path before the core sleeps (interrupts masked): stops the
 * watchdog while it is armed. */
void wdt_idle_sleep(void);

/** The idle path on waking, before any handler runs: the full timeout
 * again, and the watchdog started again while it is armed. */
void wdt_idle_wake(void);

/**
 * Arms the watchdog: it resets the chip unless fed within @p timeout_ms.
 * Starts the 1 MHz tick it counts. @return 0, or -EINVAL for 0 or more than
 * WDT_TIMEOUT_MAX_MS.
 */
int wdt_start(uint32_t timeout_ms);

/** Loads the full timeout again. Any context; nothing while it is off. */
void wdt_feed(void);

/** Stops the watchdog. */
void wdt_stop(void);

/** Records the first panic for the next boot (called by core_panic). */
void wdt_note_panic(uint8_t crash_code, const char *message);

/**
 * Prints why the last boot ended when the record or the watchdog's REASON
 * say so, then clears the record. Run by auto-init before the application.
 */
void wdt_report_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* __ASSEMBLER__ */

#endif /* PERIPH_WDT_H */
