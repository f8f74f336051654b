// State of the interrupt-masking stand-in (irq_arch.h).
#include "irq_arch.h"

unsigned int fake_primask;
bool fake_in_isr;
void (*fake_on_unmask)(void);
