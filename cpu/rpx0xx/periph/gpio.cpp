/*
 * GPIO pins of the user bank as software-controlled (SIO) inputs and
 * push-pull outputs.
 */
#include <errno.h>

#include "assert.h"
#include "periph/gpio.h"
#include "periph_cpu.h"
#include "rp2040_regs.h"

namespace {

/* Pad set-up per supported mode, indexed by gpio_mode_t. Inputs get the
 * Schmitt trigger; the output drives 12 mA with its input buffer off. */
constexpr gpio_pad_ctrl_t PAD_CONFIG[] = {
    [GPIO_IN] = { .schmitt_trig_enable = 1, .input_enable = 1 },
    [GPIO_IN_PD] = { .schmitt_trig_enable = 1, .pull_down_enable = 1, .input_enable = 1 },
    [GPIO_IN_PU] = { .schmitt_trig_enable = 1, .pull_up_enable = 1, .input_enable = 1 },
    [GPIO_OUT] = { .drive_strength = DRIVE_STRENGTH_12MA },
};

constexpr gpio_io_ctrl_t IO_CONFIG = { .function_select = FUNCTION_SELECT_SIO };

} // namespace

int gpio_init(gpio_t pin, gpio_mode_t mode)
{
    assert(pin < GPIO_PIN_NUMOF);
    const uint32_t mask = 1UL << pin;

    SIO->GPIO_OE_CLR = mask;
    SIO->GPIO_OUT_CLR = mask;
    if (mode > GPIO_OUT) {
        return -ENOTSUP;
    }
    PADS_BANK0->GPIO[pin] = gpio_pad_ctrl_value(PAD_CONFIG[mode]);
    IO_BANK0->GPIO[pin].CTRL = gpio_io_ctrl_value(IO_CONFIG);
    if (mode == GPIO_OUT) {
        SIO->GPIO_OE_SET = mask;
    }
    return 0;
}

int gpio_read(gpio_t pin)
{
    assert(pin < GPIO_PIN_NUMOF);
    /* an output's input buffer is off (PAD_CONFIG): it reads what it drives */
    const uint32_t levels = (SIO->GPIO_OE >> pin) & 1 ? SIO->GPIO_OUT : SIO->GPIO_IN;
    return (levels >> pin) & 1;
}

void gpio_write(gpio_t pin, int value)
{
    if (value) {
        gpio_set(pin);
    }
    else {
        gpio_clear(pin);
    }
}

void gpio_set(gpio_t pin)
{
    assert(pin < GPIO_PIN_NUMOF);
    SIO->GPIO_OUT_SET = 1UL << pin;
}

void gpio_clear(gpio_t pin)
{
    assert(pin < GPIO_PIN_NUMOF);
    SIO->GPIO_OUT_CLR = 1UL << pin;
}

void gpio_toggle(gpio_t pin)
{
    assert(pin < GPIO_PIN_NUMOF);
    SIO->GPIO_OUT_XOR = 1UL << pin;
}
