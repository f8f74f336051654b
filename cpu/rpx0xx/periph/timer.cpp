/*
 * Timer 0: the TIMER block's 64-bit microsecond counter and its four alarms,
 * with periodic alarms made by re-arming (and optionally resetting the
 * counter) in the alarm handler.
 */
#include <errno.h>

#include "assert.h"
#include "cortexm_regs.h"
#include "irq.h"
#include "periph/timer.h"
#include "periph_conf.h"
#include "rp2040_regs.h"
#include "thread_arch.h"

/* The tick generator divides clk_ref (the 12 MHz crystal) down to 1 MHz. */
static constexpr uint32_t _timer_hz = 1000000;
static constexpr uint32_t _tick_cycles = CLOCK_XOSC / _timer_hz;
static_assert(_tick_cycles * _timer_hz == CLOCK_XOSC);

static timer_cb_t _timer_ctx_cb[TIMER_NUMOF];
static void *_timer_ctx_arg[TIMER_NUMOF];
static unsigned int _timer_flag_periodic[TIMER_NUMOF];
static unsigned int _timer_flag_reset[TIMER_NUMOF];

/* Zeroes the whole counter: the low word is held until the high word's write
 * loads both, so nothing may run between the two writes. */
static void _timer_reset(tim_t dev)
{
    TIMER_Type *timer = timer_config[dev].dev;
    const unsigned state = irq_disable();
    timer->TIMELW = 0;
    timer->TIMEHW = 0;
    irq_restore(state);
}

static void _irq_enable(tim_t dev)
{
    const timer_conf_t *conf = &timer_config[dev];
    for (unsigned i = 0; i < conf->ch_numof; i++) {
        if (conf->ch[i].irqn >= 0) {
            NVIC->ISER[0] = 1UL << ((unsigned)conf->ch[i].irqn & 31U);
        }
        io_reg_atomic_set(&conf->dev->INTE, 1UL << i);
    }
}

int timer_init(tim_t dev, uint32_t freq, timer_cb_t cb, void *arg)
{
    if (dev >= TIMER_NUMOF) {
        return -ENODEV;
    }
    /* the counter runs from the 1 MHz tick only */
    assert(freq == _timer_hz);

    /* An alarm of the previous set-up may still fire: keep its handler from
     * seeing the new callback with the old argument. */
    const unsigned state = irq_disable();
    _timer_ctx_cb[dev] = cb;
    _timer_ctx_arg[dev] = arg;
    irq_restore(state);

    /* the block reset zeroes the counter, disarms the alarms, clears PAUSE
     * and INTE */
    periph_reset(RESETS_RESET_timer_Msk);
    periph_reset_done(RESETS_RESET_timer_Msk);
    io_reg_write_dont_corrupt(&WATCHDOG->TICK, _tick_cycles << WATCHDOG_TICK_CYCLES_Pos,
                              WATCHDOG_TICK_CYCLES_Msk);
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

    /* the handler must never see the new flags with the old target */
    const unsigned state = irq_disable();
    const unsigned bit = 1U << channel;
    _timer_flag_periodic[dev] |= bit;
    if (flags & TIM_FLAG_RESET_ON_MATCH) {
        _timer_flag_reset[dev] |= bit;
    }
    else {
        _timer_flag_reset[dev] &= ~bit;
    }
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

static void _isr(tim_t dev, int channel)
{
    TIMER_Type *timer = timer_config[dev].dev;
    const unsigned bit = 1U << channel;

    io_reg_atomic_clear(&timer->INTR, bit);
    if (_timer_flag_periodic[dev] & bit) {
        if (_timer_flag_reset[dev] & bit) {
            _timer_reset(dev);
        }
        /* a match disarms the alarm; writing the target back re-arms it */
        timer->ALARM[channel] = timer->ALARM[channel];
    }
    if (_timer_ctx_cb[dev]) {
        _timer_ctx_cb[dev](_timer_ctx_arg[dev], channel);
    }
    cortexm_isr_end();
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
    _isr(TIMER_DEV(0), 3);
}

} /* extern "C" */
