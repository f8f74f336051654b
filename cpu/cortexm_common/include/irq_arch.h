/*
 * Interrupt masking on ARMv6-M through PRIMASK. PRIMASK masks every
 * exception of configurable priority; NMI and hard fault stay enabled.
 */
#ifndef IRQ_ARCH_H
#define IRQ_ARCH_H

#include <stdbool.h>
#include <stdint.h>

#include "cortexm_regs.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Mask interrupts; returns the previous PRIMASK value. */
static inline __attribute__((always_inline)) unsigned int irq_disable(void)
{
    uint32_t mask;
    __asm__ volatile("mrs %0, primask\n\tcpsid i" : "=r"(mask) : : "memory");
    return mask;
}

/** Unmask interrupts; returns the previous PRIMASK value. */
static inline __attribute__((always_inline)) unsigned int irq_enable(void)
{
    uint32_t mask;
    __asm__ volatile("mrs %0, primask\n\tcpsie i" : "=r"(mask) : : "memory");
    return mask;
}

/** Write back a PRIMASK value returned by irq_disable or irq_enable. */
static inline __attribute__((always_inline)) void irq_restore(unsigned int state)
{
    __asm__ volatile("msr primask, %0" : : "r"(state) : "memory");
}

/** Number of the active exception (IPSR), 0 in thread mode. */
static inline __attribute__((always_inline)) uint32_t irq_arch_active_exception(void)
{
    uint32_t ipsr;
    __asm__ volatile("mrs %0, ipsr" : "=r"(ipsr));
    return ipsr & CORTEXM_EXCEPTION_NUMBER_Msk;
}

/** True when the code runs in an exception or interrupt handler. */
static inline __attribute__((always_inline)) bool irq_is_in(void)
{
    return irq_arch_active_exception() != 0;
}

#ifdef __cplusplus
}
#endif

#endif /* IRQ_ARCH_H */
