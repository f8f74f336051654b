/*
 * Power-off: with no power controller in use, the system halts on the spot.
 */
#include "irq.h"
#include "periph/pm.h"

void pm_off(void)
{
    (void)irq_disable();
    /* no WFI: with interrupts masked a pending one would only end it, and
     * nothing may run any more */
    for (;;) {
    }
}
