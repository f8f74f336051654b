/* The seeded soak of the kernel_services image (soak.cpp). */
#ifndef KS_SOAK_H
#define KS_SOAK_H

void soak_run(void);

/* What the handler of KS_IRQ runs from now on (null: nothing). */
void ks_set_irq_action(void (*action)());

#endif
