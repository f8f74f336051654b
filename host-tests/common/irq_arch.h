/*
 * Host stand-in for the CPU's interrupt masking, shared by the host test
 * groups: a simulated PRIMASK and a switch that tells whether the code "runs
 * in an interrupt handler" (both defined in irq_fake.cpp).
 */
#ifndef IRQ_ARCH_H
#define IRQ_ARCH_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

extern unsigned int fake_primask;
extern bool fake_in_isr;
/* Run once at the next unmasking, where an interrupt would be taken: a
 * test plays a handler there (cleared before it runs). */
extern void (*fake_on_unmask)(void);

static inline unsigned int irq_disable(void)
{
    unsigned int previous = fake_primask;
    fake_primask = 1;
    return previous;
}

static inline unsigned int irq_enable(void)
{
    unsigned int previous = fake_primask;
    fake_primask = 0;
    return previous;
}

static inline void irq_restore(unsigned int state)
{
    const bool unmasks = fake_primask != 0 && state == 0;
    fake_primask = state;
    if (unmasks && fake_on_unmask != 0) {
        void (*handler)(void) = fake_on_unmask;
        fake_on_unmask = 0;
        handler();
    }
}

static inline bool irq_is_in(void)
{
    return fake_in_isr;
}

#ifdef __cplusplus
}
#endif

#endif /* IRQ_ARCH_H */
