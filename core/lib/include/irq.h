/*
 * Interrupt masking. The primitives are inline and supplied by the CPU
 * layer (irq_arch.h):
 *
 * - unsigned irq_disable(void): mask interrupts, return the previous mask;
 * - unsigned irq_enable(void): unmask interrupts, return the previous mask;
 * - void irq_restore(unsigned state): write back a value returned by one of
 *   the two above;
 * - bool irq_is_in(void): true inside an exception or interrupt handler.
 */
#ifndef IRQ_H
#define IRQ_H

#include "irq_arch.h"

#endif /* IRQ_H */
