/*
 * Power management: the system's final stop.
 */
#ifndef PERIPH_PM_H
#define PERIPH_PM_H

#ifdef __cplusplus
extern "C" {
#endif

/** Masks interrupts and stops here for good (until an external reset). */
__attribute__((noreturn)) void pm_off(void);

#ifdef __cplusplus
}
#endif

#endif /* PERIPH_PM_H */
