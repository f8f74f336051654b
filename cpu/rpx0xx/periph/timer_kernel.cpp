/*
 * The kernel's time on the RP2040: the TIMER block's 64-bit counter and its
 * alarm TIMER_KERNEL_CHANNEL (3), which belongs to the kernel in every image
 * that uses kernel time (sleeping, timeouts, software timers): the timer
 * driver's handler of that channel then hands the alarm to
 * ktimer_arch_isr. The driver keeps channels 0 to 2; such an image must not
 * reset, pause or re-initialise the counter through the driver (timer_init,
 * TIM_FLAG_RESET_ON_SET, TIM_FLAG_RESET_ON_MATCH, TIM_FLAG_SET_STOPPED,
 * timer_stop): the kernel's clock is that counter.
 */
#include <stdint.h>

#include "cortexm_regs.h"
#include "cpu_conf.h"
#include "irq.h"
#include "ktimer.h"
#include "ktimer_arch.h"
#include "periph/timer.h"
#include "periph_conf.h"
#include "rp2040_regs.h"
#include "thread_arch.h"

namespace {

constexpr unsigned KERNEL_ALARM = TIMER_KERNEL_CHANNEL;
constexpr uint32_t KERNEL_ALARM_BIT = 1UL << KERNEL_ALARM;

/* The alarm compares the counter's low word only: a due time further away
 * than this is reached in steps. */
constexpr uint64_t LONGEST_ARM = 1ULL << 31;

/* The alarm's interrupt at once: pended in the NVIC, which clears it on
 * entry, so the handler has nothing to undo. */
void _force()
{
    NVIC->ISPR[0] = 1UL << static_cast<unsigned>(timer_config[TIMER_DEV(0)].ch[KERNEL_ALARM].irqn);
}

} // namespace

extern "C" {

void ktimer_arch_init(void)
{
    TIMER->ARMED = KERNEL_ALARM_BIT;
    TIMER->INTR = KERNEL_ALARM_BIT;
    timer_kernel_channel_init();
}

uint64_t ktimer_arch_now(void)
{
    /* The raw halves, high word read again: equal means the low word was
     * read within that high word. */
    uint32_t high = TIMER->TIMERAWH;
    for (;;) {
        const uint32_t low = TIMER->TIMERAWL;
        const uint32_t again = TIMER->TIMERAWH;
        if (again == high) {
            return (static_cast<uint64_t>(high) << 32) | low;
        }
        high = again;
    }
}

void ktimer_arch_arm(uint64_t due, uint64_t now)
{
    if (due <= now) {
        _force();
        return;
    }
    const auto target = static_cast<uint32_t>(due - now > LONGEST_ARM ? now + LONGEST_ARM : due);
    TIMER->ALARM[KERNEL_ALARM] = target;
    /* An alarm matches when the counter reaches its value after the write:
     * one that came due meanwhile is forced instead. The target is at most
     * 2^31 µs ahead, so the low words' difference tells. */
    if (static_cast<int32_t>(target - TIMER->TIMERAWL) <= 0) {
        _force();
    }
}

void ktimer_arch_disarm(void)
{
    TIMER->ARMED = KERNEL_ALARM_BIT;
}

void ktimer_arch_isr(void)
{
    TIMER->INTR = KERNEL_ALARM_BIT;
    ktimer_isr();
    /* in line: the way to a woken thread */
    cortexm_isr_end();
}

} // extern "C"
