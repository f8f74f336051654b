/*
 * GPIO levels and pin interrupts: reads and writes through SIO, edge
 * events of IO_BANK0 for core 0 on line IO_IRQ_BANK0, one callback per pin.
 * In a module of its own, so that the bank's handler is linked only into
 * images that use pin interrupts.
 */
#include <errno.h>

#include "assert.h"
#include "cortexm_regs.h"
#include "cpu_conf.h"
#include "irq.h"
#include "periph/gpio.h"
#include "periph_cpu.h"
#include "rp2040_regs.h"
#include "thread_arch.h"

namespace {

struct gpio_isr_ctx_t {
    gpio_cb_t cb;
    void *arg;
};

constinit gpio_isr_ctx_t _isr_ctx[GPIO_PIN_NUMOF];

unsigned _reg_of(gpio_t pin)
{
    return pin / IO_BANK0_EVENTS_PER_REG;
}

unsigned _shift_of(gpio_t pin)
{
    return 4 * (pin % IO_BANK0_EVENTS_PER_REG);
}

uint32_t _events_of(gpio_flank_t flank)
{
    return (flank & GPIO_FALLING ? IO_BANK0_EVENT_EDGE_LOW : 0) | (flank & GPIO_RISING ? IO_BANK0_EVENT_EDGE_HIGH : 0);
}

} // namespace

extern "C" {

int gpio_init_int(gpio_t pin, gpio_mode_t mode, gpio_flank_t flank, gpio_cb_t cb, void *arg)
{
    assert(pin < GPIO_PIN_NUMOF);
    if (mode > GPIO_IN_PU) {
        return -ENOTSUP;
    }
    if (cb == nullptr || (flank & ~GPIO_BOTH) != 0 || flank == 0) {
        return -EINVAL;
    }
    const int result = gpio_init(pin, mode);
    if (result != 0) {
        return result;
    }
    const unsigned state = irq_disable();
    _isr_ctx[pin] = {cb, arg};
    const unsigned reg = _reg_of(pin);
    const unsigned shift = _shift_of(pin);
    /* stale edges first, then this pin's enables */
    IO_BANK0->INTR[reg] = (IO_BANK0_EVENT_EDGE_LOW | IO_BANK0_EVENT_EDGE_HIGH) << shift;
    io_reg_write_dont_corrupt(&IO_BANK0->PROC0_INTE[reg], _events_of(flank) << shift, 0xFUL << shift);
    irq_restore(state);
    nvic_enable_irq(IO_IRQ_BANK0_IRQn);
    return 0;
}

void gpio_irq_enable(gpio_t pin)
{
    assert(pin < GPIO_PIN_NUMOF);
    const unsigned reg = _reg_of(pin);
    const unsigned shift = _shift_of(pin);
    IO_BANK0->INTR[reg] = (IO_BANK0_EVENT_EDGE_LOW | IO_BANK0_EVENT_EDGE_HIGH) << shift;
    io_reg_atomic_set(&IO_BANK0->PROC0_INTE[reg], (IO_BANK0_EVENT_EDGE_LOW | IO_BANK0_EVENT_EDGE_HIGH) << shift);
}

void gpio_irq_disable(gpio_t pin)
{
    assert(pin < GPIO_PIN_NUMOF);
    io_reg_atomic_clear(&IO_BANK0->PROC0_INTE[_reg_of(pin)], 0xFUL << _shift_of(pin));
}

void isr_io_bank0(void)
{
    for (unsigned reg = 0; reg * IO_BANK0_EVENTS_PER_REG < GPIO_PIN_NUMOF; reg++) {
        uint32_t raised = IO_BANK0->PROC0_INTS[reg];
        if (raised == 0) {
            continue;
        }
        /* edges are acknowledged before the callbacks, so none is missed */
        IO_BANK0->INTR[reg] = raised;
        /* one call per pin, whichever of its edges were raised */
        for (unsigned i = 0; i < IO_BANK0_EVENTS_PER_REG; i++) {
            if ((raised >> (4 * i)) & 0xFUL) {
                const gpio_isr_ctx_t &ctx = _isr_ctx[reg * IO_BANK0_EVENTS_PER_REG + i];
                if (ctx.cb != nullptr) {
                    ctx.cb(ctx.arg);
                }
            }
        }
    }
    cortexm_isr_end();
}

} // extern "C"
