/*
 * RP2040 specifics of the peripheral drivers: pin numbering, the pad and pin
 * function register images, the board configuration record types, and the
 * pure divisor arithmetic of the UART.
 */
#ifndef PERIPH_CPU_H
#define PERIPH_CPU_H

#include <stdint.h>

#include "cpu_conf.h"
#include "rp2040_regs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* GPIO ------------------------------------------------------------------- */

/** A pin of the user bank, 0 .. 29. */
typedef uint32_t gpio_t;

/** The pin number; the RP2040 has one bank, so the port is ignored. */
#define GPIO_PIN(port, pin) ((gpio_t)(pin))
#define GPIO_UNDEF          ((gpio_t)UINT32_MAX)
#define GPIO_PIN_NUMOF      GPIO_BANK0_NUMOF

/** Pin modes of gpio_init; only the first four are supported. */
typedef enum : uint8_t {
    GPIO_IN = 0,
    GPIO_IN_PD = 1,
    GPIO_IN_PU = 2,
    GPIO_OUT = 3,
    GPIO_OD = 4,
    GPIO_OD_PU = 5,
} gpio_mode_t;

/** Output drive strength of a pad (gpio_pad_ctrl_t.drive_strength). */
typedef enum : uint8_t {
    DRIVE_STRENGTH_2MA = 0,
    DRIVE_STRENGTH_4MA = 1,
    DRIVE_STRENGTH_8MA = 2,
    DRIVE_STRENGTH_12MA = 3,
} gpio_drive_strength_t;

/** Peripheral routed to a pin (gpio_io_ctrl_t.function_select). */
typedef enum : uint8_t {
    FUNCTION_SELECT_SPI = 1,
    FUNCTION_SELECT_UART = 2,
    FUNCTION_SELECT_I2C = 3,
    FUNCTION_SELECT_PWM = 4,
    FUNCTION_SELECT_SIO = 5,
    FUNCTION_SELECT_PIO0 = 6,
    FUNCTION_SELECT_PIO1 = 7,
    FUNCTION_SELECT_CLOCK = 8,
    FUNCTION_SELECT_USB = 9,
    FUNCTION_SELECT_NONE = 31,
} gpio_function_select_t;

/** Image of a pad register PADS_BANK0 GPIOn, written whole. */
typedef struct gpio_pad_ctrl {
    uint32_t slew_rate_fast : 1 = 0;
    uint32_t schmitt_trig_enable : 1 = 0;
    uint32_t pull_down_enable : 1 = 0;
    uint32_t pull_up_enable : 1 = 0;
    uint32_t drive_strength : 2 = 0;
    uint32_t input_enable : 1 = 0;
    uint32_t output_disable : 1 = 0;
    uint32_t reserved : 24 = 0;
} gpio_pad_ctrl_t;

/** Image of a pin's IO_BANK0 GPIOn_CTRL register, written whole. */
typedef struct gpio_io_ctrl {
    uint32_t function_select : 5 = 0;
    uint32_t reserved0 : 3 = 0;
    uint32_t output_override : 2 = 0;
    uint32_t reserved1 : 2 = 0;
    uint32_t output_enable_override : 2 = 0;
    uint32_t reserved2 : 2 = 0;
    uint32_t input_override : 2 = 0;
    uint32_t reserved3 : 10 = 0;
    uint32_t irq_override : 2 = 0;
    uint32_t reserved4 : 2 = 0;
} gpio_io_ctrl_t;

/* Timer ------------------------------------------------------------------ */

/** One alarm channel of a timer device. */
typedef struct {
    IRQn_Type irqn; /**< interrupt line; negative: none */
} timer_channel_conf_t;

/** One timer device of the board. */
typedef struct {
    TIMER_Type *dev;                 /**< register block */
    const timer_channel_conf_t *ch;  /**< its channels */
    uint8_t ch_numof;                /**< number of channels */
} timer_conf_t;

/** Starts the watchdog's tick at 1 MHz, which TIMER counts (the timer driver's init does it too). */
void rpx0xx_tick_start(void);

/* UART ------------------------------------------------------------------- */

/** One UART of the board. */
typedef struct {
    UART0_Type *dev;  /**< PL011 register block */
    gpio_t rx_pin;
    gpio_t tx_pin;
    IRQn_Type irqn;   /**< receive interrupt line; negative: none */
} uart_conf_t;

#ifdef __cplusplus
}

#include <bit>

/** Register value of a pad image. */
constexpr uint32_t gpio_pad_ctrl_value(gpio_pad_ctrl_t pad)
{
    return std::bit_cast<uint32_t>(pad);
}

/** Register value of a pin function image. */
constexpr uint32_t gpio_io_ctrl_value(gpio_io_ctrl_t io)
{
    return std::bit_cast<uint32_t>(io);
}

/** PL011 baud rate divisor pair. */
struct uart_baud_divisors_t {
    uint32_t ibrd; /**< UARTIBRD, 16 bits, never 0 */
    uint32_t fbrd; /**< UARTFBRD, 6 bits */
};

/**
 * Divisors for @p baud from a UART clock of @p uartclk_hz (which must be at
 * most 536 MHz, so that eight times it fits 32 bits). The divisor is
 * uartclk / (16 * baud); it is computed in units of 1/128 and the 7-bit
 * remainder rounded to the 6 fractional bits, carrying into the integer part
 * when it rounds up to 64/64. Rates outside the divisor's
 * range clamp to the fastest (1, 0) or the slowest (65535, 0) setting.
 */
constexpr uart_baud_divisors_t uart_baud_divisors(uint32_t uartclk_hz, uint32_t baud)
{
    const uint32_t baud_rate_div = (8U * uartclk_hz) / baud;
    const uint32_t baud_ibrd = baud_rate_div >> 7;
    if (baud_ibrd == 0) {
        return { 1, 0 };
    }
    if (baud_ibrd >= 65535) {
        return { 65535, 0 };
    }
    const uint32_t baud_fbrd = ((baud_rate_div & 0x7FU) + 1) >> 1;
    if (baud_fbrd > UART_UARTFBRD_BAUD_DIVFRAC_Msk) {
        /* a remainder of 127/128 rounds up to a whole step: carry it, as
         * UARTFBRD would keep only the low six bits of 64 (that is 0) */
        return { baud_ibrd + 1, 0 };
    }
    return { baud_ibrd, baud_fbrd };
}
#endif

#endif /* PERIPH_CPU_H */
