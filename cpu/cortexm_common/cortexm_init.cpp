/*
 * Core initialisation: the image's vector table, the priorities of the
 * kernel's exceptions and of every device interrupt, and two control bits.
 *
 * All device interrupts and SVCall share one level, so handlers never preempt
 * one another; PendSV sits below them all, so a context switch an interrupt
 * handler asks for happens once the last handler has ended.
 */
#include <stdint.h>

#include "cortexm_regs.h"
#include "cpu.h"
#include "cpu_conf.h"
#include "vectors_cortexm.h"

namespace {

/* Only the top __NVIC_PRIO_BITS of each 8-bit priority field exist. */
constexpr uint32_t priority_field(uint32_t priority)
{
    return (priority << (8U - __NVIC_PRIO_BITS)) & 0xFFU;
}

constexpr uint32_t FIELD_MASK = 0xFFU;
constexpr unsigned FIELDS_PER_WORD = 4;
constexpr unsigned BITS_PER_FIELD = 8;

/* Replaces the 8-bit field at @p pos of @p reg, keeping the other bits. */
void write_priority_field(volatile uint32_t &reg, unsigned pos, uint32_t field)
{
    reg = (reg & ~(FIELD_MASK << pos)) | (field << pos);
}

} // namespace

extern "C" void cortexm_init(void)
{
    SCB->VTOR = reinterpret_cast<uintptr_t>(_isr_vectors);

    write_priority_field(SCB->SHP[SCB_SHP_PENDSV_WORD], SCB_SHP_PENDSV_Pos,
                         priority_field(CPU_CORTEXM_PENDSV_IRQ_PRIO));
    write_priority_field(SCB->SHP[SCB_SHP_SVCALL_WORD], SCB_SHP_SVCALL_Pos,
                         priority_field(CPU_DEFAULT_IRQ_PRIO));

    /* One read-modify-write per line, four per priority register. */
    for (unsigned irq = 0; irq < CPU_IRQ_NUMOF; ++irq) {
        write_priority_field(NVIC->IP[irq / FIELDS_PER_WORD],
                             BITS_PER_FIELD * (irq % FIELDS_PER_WORD),
                             priority_field(CPU_DEFAULT_IRQ_PRIO));
    }

    SCB->SCR = SCB->SCR | SCB_SCR_SEVONPEND_Msk;
    SCB->CCR = SCB->CCR | SCB_CCR_STKALIGN_Msk;
}
