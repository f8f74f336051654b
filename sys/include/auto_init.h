/*
 * Auto-init: functions that modules want run on the main thread before the
 * application's main, in ascending order of priority. A module registers
 * one with AUTO_INIT(function, priority) in its own source; the table is
 * assembled at link time and needs no registration at run time.
 */
#ifndef AUTO_INIT_H
#define AUTO_INIT_H

#include "xfa.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Function run by auto_init. */
typedef void (*auto_init_fn_t)(void);

/** One entry of the auto-init table. */
typedef struct {
    auto_init_fn_t init;
} auto_init_module_t;

/** Priority of the watchdog's report of the last reset, and its arming. */
#define AUTO_INIT_PRIO_MOD_WDT 1000
/** Priority of the interactive start synchronisation of the tests. */
#define AUTO_INIT_PRIO_MOD_TEST_UTILS_INTERACTIVE_SYNC 1460

/**
 * Register `function` to run at `prio` (four digits, lower runs first).
 * The entry is named auto_init_xfa_<function>.
 */
#define AUTO_INIT(function, prio) AUTO_INIT_(function, prio)
#define AUTO_INIT_(function, prio) \
    XFA_CHECK_PRIO(prio); \
    XFA_EXTERN_C XFA_CONST(auto_init_xfa, prio) \
    const auto_init_module_t auto_init_xfa_##function = { function }

/** Run every table entry, in table order. Called by the main thread. */
void auto_init(void);

#ifdef __cplusplus
}
#endif

#endif /* AUTO_INIT_H */
