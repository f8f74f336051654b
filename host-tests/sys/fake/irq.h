/*
 * Host stand-in for the CPU's interrupt masking: a simulated PRIMASK that the
 * tests can inspect.
 */
#ifndef IRQ_H
#define IRQ_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

extern unsigned int fake_primask;

static inline unsigned int irq_disable(void)
{
    const unsigned int previous = fake_primask;
    fake_primask = 1;
    return previous;
}

static inline unsigned int irq_enable(void)
{
    const unsigned int previous = fake_primask;
    fake_primask = 0;
    return previous;
}

static inline void irq_restore(unsigned int state)
{
    fake_primask = state;
}

static inline bool irq_is_in(void)
{
    return false;
}

#ifdef __cplusplus
}
#endif

#endif /* IRQ_H */
