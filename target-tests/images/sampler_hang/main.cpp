/*
 * The template application as it is, with one more thread that hangs the
 * core on a key, to show that the sampler's watchdog resets it (the sampler
 * itself has no such hook):
 *
 *   h  a device handler that never returns (the RTC's line, pended)
 *   m  a thread that masks interrupts and spins
 *
 * The key comes over either console, UART0 or the USB port.
 */
#include "cortexm_regs.h"
#include "cpu_conf.h"
#include "irq.h"
#include "stdio_base.h"

#define main sampler_main
#include "../../../apps/sampler/main.cpp"
#undef main

namespace {

constexpr IRQn_Type HANG_IRQ = RTC_IRQ_IRQn;

alignas(8) char hang_stack[512];

void *hang(void *)
{
    for (;;) {
        char key;
        if (stdio_read(&key, 1) != 1) {
            continue;
        }
        if (key == 'h') {
            nvic_enable_irq(HANG_IRQ);
            NVIC->ISPR[0] = 1U << HANG_IRQ;
        }
        else if (key == 'm') {
            (void)irq_disable();
            for (;;) {
            }
        }
    }
    return nullptr;
}

} // namespace

extern "C" void isr_rtc0(void)
{
    for (;;) {
    }
}

int main(void)
{
    /* above the sampler's threads: a key is acted on at once */
    thread_create(hang_stack, sizeof(hang_stack), 3, 0, hang, nullptr, "hang");
    return sampler_main();
}
