/*
 * Timer 0: the TIMER block's 64-bit microsecond counter and its four alarms,
 * with periodic alarms made by re-arming (and optionally resetting the
 * counter) in the alarm handler.
 */
#include <errno.h>

#include "assert.h"
#include "cortexm_regs.h"
#include "irq.h"
#include "irq_stuck.h"
#include "periph/timer.h"
#include "periph_conf.h"
#include "rp2040_regs.h"
#include "timer_counter.h"
#include "thread_arch.h"

namespace {

/* The tick generator divides clk_ref (the 12 MHz crystal) down to 1 MHz. */
constexpr uint32_t TIMER_HZ = 1000000;
constexpr uint32_t TICK_CYCLES = CLOCK_XOSC / TIMER_HZ;
static_assert(TICK_CYCLES * TIMER_HZ == CLOCK_XOSC);

/* Stands in for a missing callback, so that the handler need not test for
 * one. */
void _timer_no_callback(void *arg, int channel)
{
    (void)arg;
    (void)channel;
}

/* State of one timer device, laid out for the alarm handler: it keeps the
 * pointer to this in a callee-saved register from the acknowledge to the end
 * of the handler, and every field it needs is an immediate offset from there
 * (no further literal loads). Every alarm the driver arms is periodic (a
 * match re-arms it), so the only per-channel flag is the reset on match. The
 * handler re-arms from the copy of the target kept here: a RAM read, where
 * reading the ALARM register back would be a bus access to the peripheral.
 * `arg` comes before `cb`, so the two load together in the order of the
 * call's registers. */
struct timer_ctx_t {
    void *arg = nullptr;                     /* handed to cb */
    timer_cb_t cb = _timer_no_callback;      /* called on every match */
    unsigned flag_reset = 0;                 /* bit n: a match of channel n zeroes the counter */
    uint32_t target[TIMER_ALARM_NUMOF] = {}; /* what each channel's ALARM was set to */
    /* handler entries in a row that found the channel's alarm not raised
     * (irq_stuck.h) */
    uint16_t spurious[TIMER_ALARM_NUMOF] = {};
};

constinit timer_ctx_t _timer_ctx[TIMER_NUMOF];

/* Zeroes the whole counter: the low word is held until the high word's write
 * loads both, so nothing that touches the counter may run between the two
 * writes. The alarm handlers cannot preempt one another (one priority for
 * every device interrupt), so they call this unmasked. */
inline void _timer_zero(TIMER_Type *timer)
{
    timer->TIMELW = 0;
    timer->TIMEHW = 0;
}

/* The same from thread context, masked against the alarm handlers. */
void _timer_reset(tim_t dev)
{
    const unsigned state = irq_disable();
    _timer_zero(timer_config[dev].dev);
    irq_restore(state);
}

/* The NVIC line of every channel of a device, then its alarm interrupts. */
void _irq_enable(tim_t dev)
{
    const timer_conf_t *conf = &timer_config[dev];
    /* the channels of a device are alarms of its block */
    assert(conf->ch_numof <= TIMER_ALARM_NUMOF);
    for (unsigned i = 0; i < conf->ch_numof; i++) {
        if (conf->ch[i].irqn >= 0) {
            nvic_enable_irq((unsigned)conf->ch[i].irqn);
        }
    }
    io_reg_atomic_set(&conf->dev->INTE, (1UL << conf->ch_numof) - 1U);
}

/* An entry of a channel's handler with its alarm not raised (irq_stuck.h). */
[[gnu::noinline, gnu::cold]] void _timer_spurious_entry(tim_t dev, int channel)
{
    irq_spurious_entry(&_timer_ctx[dev].spurious[channel], (unsigned)timer_config[dev].ch[channel].irqn);
}

/* The alarm handler, expanded into each line's handler with the device and
 * channel as constants: no table lookup and no call before the callback. */
[[gnu::always_inline]] inline void _isr(tim_t dev, int channel)
{
    TIMER_Type *timer = timer_config[dev].dev;
    timer_ctx_t *ctx = &_timer_ctx[dev];
    const unsigned bit = 1U << channel;

    /* Only an alarm raised and enabled (INTS: INTR masked by INTE, one bus
     * read) is served: a pend of the line by software, or a line held high
     * from elsewhere, runs no callback of a stopped channel; entry after
     * entry of that is a stuck line. The served path falls through; the
     * channel's bit shifted into the sign is one instruction's test. */
    if (static_cast<int32_t>(timer->INTS << (31 - channel)) < 0) [[likely]] {
        /* INTR clears the bits written as 1 (the datasheet's WC), so a plain
         * write acknowledges just this alarm */
        timer->INTR = bit;
        if (ctx->flag_reset & bit) {
            _timer_zero(timer);
        }
        /* a match disarms the alarm; writing the target again re-arms it */
        timer->ALARM[channel] = ctx->target[channel];
        ctx->cb(ctx->arg, channel);
        /* after the callback: off the way from the match to it */
        ctx->spurious[channel] = 0;
        /* in line: a call would cost the way to a woken thread five cycles */
        cortexm_isr_end();
        return;
    }
    _timer_spurious_entry(dev, channel);
}

} // namespace

/* The kernel's timer list, where the image uses kernel time. Weak, so that
 * an image without it keeps the driver's channel 3. */
extern "C" void ktimer_isr_at(uint64_t now) __attribute__((weak));

void rpx0xx_tick_start(void)
{
    io_reg_write_dont_corrupt(&WATCHDOG->TICK, TICK_CYCLES << WATCHDOG_TICK_CYCLES_Pos,
                              WATCHDOG_TICK_CYCLES_Msk);
}

void timer_kernel_channel_init(void)
{
    rpx0xx_tick_start();
    io_reg_atomic_set(&timer_config[TIMER_DEV(0)].dev->INTE, 1UL << TIMER_KERNEL_CHANNEL);
    nvic_enable_irq((unsigned)timer_config[TIMER_DEV(0)].ch[TIMER_KERNEL_CHANNEL].irqn);
}

int timer_init(tim_t dev, uint32_t freq, timer_cb_t cb, void *arg)
{
    if (dev >= TIMER_NUMOF) {
        return -ENODEV;
    }
    /* the counter runs from the 1 MHz tick only */
    assert(freq == TIMER_HZ);

    /* An alarm of the previous set-up may still fire: keep its handler from
     * seeing the new callback with the old argument. */
    const unsigned state = irq_disable();
    _timer_ctx[dev].cb = cb ? cb : _timer_no_callback;
    _timer_ctx[dev].arg = arg;
    irq_restore(state);

    /* the block reset zeroes the counter, disarms the alarms, clears PAUSE
     * and INTE */
    periph_reset(RESETS_RESET_timer_Msk);
    periph_reset_done(RESETS_RESET_timer_Msk);
    rpx0xx_tick_start();
    _irq_enable(dev);
    return 0;
}

int timer_set_periodic(tim_t dev, int channel, unsigned int value, uint8_t flags)
{
    if (dev >= TIMER_NUMOF) {
        return -ENODEV;
    }
    if ((unsigned)channel >= timer_config[dev].ch_numof) {
        return -EINVAL;
    }
    if (flags & TIM_FLAG_SET_STOPPED) {
        timer_stop(dev);
    }
    if (flags & TIM_FLAG_RESET_ON_SET) {
        _timer_reset(dev);
    }

    /* the handler must never see the new flag with the old target */
    timer_ctx_t *ctx = &_timer_ctx[dev];
    const unsigned bit = 1U << channel;
    const unsigned state = irq_disable();
    if (flags & TIM_FLAG_RESET_ON_MATCH) {
        ctx->flag_reset |= bit;
    }
    else {
        ctx->flag_reset &= ~bit;
    }
    ctx->target[channel] = value;
    timer_config[dev].dev->ALARM[channel] = value;
    irq_restore(state);
    return 0;
}

void timer_start(tim_t dev)
{
    assert(dev < TIMER_NUMOF);
    io_reg_atomic_clear(&timer_config[dev].dev->PAUSE, TIMER_PAUSE_PAUSE_Msk);
}

void timer_stop(tim_t dev)
{
    assert(dev < TIMER_NUMOF);
    io_reg_atomic_set(&timer_config[dev].dev->PAUSE, TIMER_PAUSE_PAUSE_Msk);
}

extern "C" {

void isr_timer0(void)
{
    _isr(TIMER_DEV(0), 0);
}

void isr_timer1(void)
{
    _isr(TIMER_DEV(0), 1);
}

void isr_timer2(void)
{
    _isr(TIMER_DEV(0), 2);
}

void isr_timer3(void)
{
    static_assert(TIMER_KERNEL_CHANNEL == 3);
    /* Where the image uses the kernel's time, the channel is the kernel's
     * alarm (timer_kernel.cpp), served here without a call between the
     * vector and the timer list: acknowledged (it is armed again, if at
     * all, for the list's head), then the list's handler with the clock
     * read here, where the block's address is at hand. */
    if (ktimer_isr_at != nullptr) [[likely]] {
        TIMER_Type *timer = timer_config[TIMER_DEV(0)].dev;
        timer->INTR = 1U << TIMER_KERNEL_CHANNEL;
        ktimer_isr_at(timer_counter_read_latched(timer));
        cortexm_isr_end();
        return;
    }
    _isr(TIMER_DEV(0), 3);
}

} /* extern "C" */
