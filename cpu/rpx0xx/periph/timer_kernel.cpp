/*
 * The kernel's time on the RP2040: the TIMER block's 64-bit counter and its
 * alarm TIMER_KERNEL_CHANNEL (3), which belongs to the kernel in every image
 * that uses kernel time (sleeping, timeouts, software timers): the timer
 * driver's handler of that channel then acknowledges the alarm and runs the
 * timer list (ktimer_isr). The driver keeps channels 0 to 2; such an image must not
 * reset, pause or re-initialise the counter through the driver (timer_init,
 * TIM_FLAG_RESET_ON_SET, TIM_FLAG_RESET_ON_MATCH, TIM_FLAG_SET_STOPPED,
 * timer_stop): the kernel's clock is that counter.
 */
#include <stdint.h>

#include "cortexm_regs.h"
#include "cpu_conf.h"
#include "irq.h"
#include "ktimer_arch.h"
#include "periph/timer.h"
#include "periph_conf.h"
#include "rp2040_regs.h"
#include "timer_counter.h"

namespace {

constexpr unsigned KERNEL_ALARM = TIMER_KERNEL_CHANNEL;
constexpr uint32_t KERNEL_ALARM_BIT = 1UL << KERNEL_ALARM;

/* The alarm compares the counter's low word only: a due time further away
 * than this is reached in steps. */
constexpr uint64_t LONGEST_ARM = 1ULL << 31;

/* The alarm's interrupt at once: pended in the NVIC, which clears it on
 * entry, so the handler has nothing to undo. The alarm is disarmed first:
 * when the handler finds the list empty, nothing is left armed (a match
 * disarms the alarm by itself). */
void _force()
{
    TIMER->ARMED = KERNEL_ALARM_BIT;
    NVIC->ISPR[0] = 1UL << static_cast<unsigned>(timer_config[TIMER_DEV(0)].ch[KERNEL_ALARM].irqn);
}

/* Arm for the low word `target`, at most 2^31 µs ahead. An alarm matches
 * when the counter reaches its value after the write: one that came due
 * meanwhile is forced instead, which the low words' difference tells. */
inline void _arm_low(uint32_t target)
{
    TIMER->ALARM[KERNEL_ALARM] = target;
    if (static_cast<int32_t>(target - TIMER->TIMERAWL) <= 0) {
        _force();
    }
}

/* A due time that has passed, or more than 2^31 µs away: the latter is
 * reached in steps. */
[[gnu::noinline, gnu::cold]] void _arm_not_near(uint64_t due, uint64_t now)
{
    if (due <= now) {
        _force();
        return;
    }
    _arm_low(static_cast<uint32_t>(now + LONGEST_ARM));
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
    return timer_counter_read(TIMER);
}

void ktimer_arch_arm(uint64_t due, uint64_t now)
{
    /* The common case in one test, on the words: due is ahead, but less
     * than 2^31 µs. A due time that has passed makes the difference wrap
     * to a large one, so it leaves by the same test. */
    const auto target = static_cast<uint32_t>(due);
    const auto now_low = static_cast<uint32_t>(now);
    const uint32_t ahead_high = static_cast<uint32_t>(due >> 32) - static_cast<uint32_t>(now >> 32)
                                - (target < now_low ? 1U : 0U);
    if (ahead_high != 0 || static_cast<int32_t>(target - now_low) < 0) [[unlikely]] {
        _arm_not_near(due, now);
        return;
    }
    _arm_low(target);
}

void ktimer_arch_disarm(void)
{
    TIMER->ARMED = KERNEL_ALARM_BIT;
}

} // extern "C"
