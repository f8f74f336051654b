/*
 * The two PL011 UARTs, FIFOs off: polled transmit, one received byte per
 * interrupt handed to a callback.
 */
#include <errno.h>

#include "assert.h"
#include "cortexm_regs.h"
#include "irq.h"
#include "irq_stuck.h"
#include "periph/uart.h"
#include "periph_conf.h"
#include "periph_cpu.h"
#include "rp2040_regs.h"
#include "thread_arch.h"

namespace {

uart_isr_ctx_t ctx[UART_NUMOF];
/* Handler entries in a row that found nothing raised (irq_stuck.h). */
uint16_t _spurious[UART_NUMOF];

constexpr uint32_t UARTCR_ENABLE =
    UART_UARTCR_UARTEN_Msk | UART_UARTCR_TXE_Msk | UART_UARTCR_RXE_Msk;
constexpr uint32_t UART_TX_ENABLE = UART_UARTCR_UARTEN_Msk | UART_UARTCR_TXE_Msk;
constexpr uint32_t RX_ERROR_MASK =
    UART_UARTDR_FE_Msk | UART_UARTDR_PE_Msk | UART_UARTDR_BE_Msk;

/* TX pad: slow slew, no Schmitt trigger, no pulls, 2 mA, input disabled. */
constexpr gpio_pad_ctrl_t TX_PAD = {};
/* RX pad: input with Schmitt trigger and pull-up (an idle line reads high). */
constexpr gpio_pad_ctrl_t RX_PAD = {
    .schmitt_trig_enable = 1, .pull_up_enable = 1, .input_enable = 1,
};
constexpr gpio_io_ctrl_t UART_IO = { .function_select = FUNCTION_SELECT_UART };

/* The device's bit in RESETS. */
uint32_t _reset_mask(uart_t uart)
{
    return (uart == 0) ? RESETS_RESET_uart0_Msk : RESETS_RESET_uart1_Msk;
}

void _poweron(uart_t uart)
{
    const uint32_t mask = _reset_mask(uart);
    periph_reset(mask);
    periph_reset_done(mask);
}

void _set_symbolrate(uart_t uart, uint32_t baud)
{
    assert(baud != 0);
    const uart_baud_divisors_t div = uart_baud_divisors(CLOCK_PERIPH, baud);
    UART0_Type *dev = uart_config[uart].dev;
    dev->UARTIBRD = div.ibrd;
    dev->UARTFBRD = div.fbrd;
}

void _irq_enable(uart_t uart)
{
    uart_config[uart].dev->UARTIMSC = UART_UARTIMSC_RXIM_Msk;
    if (uart_config[uart].irqn >= 0) {
        nvic_enable_irq((unsigned)uart_config[uart].irqn);
    }
}

/* The receive handler of either UART, with the end-of-handler check: one
 * copy for both lines. */
[[gnu::noinline]] void isr_handler(uint8_t num)
{
    UART0_Type *dev = uart_config[num].dev;
    const uint32_t status = dev->UARTMIS;
    if (status == 0) {
        /* nothing raised and enabled: a pend by software, or a stuck line */
        irq_spurious_entry(&_spurious[num], (unsigned)uart_config[num].irqn);
        return;
    }
    _spurious[num] = 0;
    dev->UARTICR = status;
    if (status & UART_UARTMIS_RXMIS_Msk) {
        const uint32_t data = dev->UARTDR;
        /* a byte with a framing, parity or break error is dropped; an
         * overrun only tells that an earlier byte was lost. A byte that
         * comes while uart_init drops the callback, before its power-cycle
         * turns the receive interrupt off, has nobody to go to. */
        if (!(data & RX_ERROR_MASK) && ctx[num].rx_cb) {
            ctx[num].rx_cb(ctx[num].arg, (uint8_t)(data & UART_UARTDR_DATA_Msk));
        }
    }
    cortexm_isr_end();
}

} // namespace

void uart_init_pins(uart_t uart)
{
    assert(uart < UART_NUMOF);
    const uint8_t tx = (uint8_t)uart_config[uart].tx_pin;
    PADS_BANK0->GPIO[tx] = gpio_pad_ctrl_value(TX_PAD);
    IO_BANK0->GPIO[tx].CTRL = gpio_io_ctrl_value(UART_IO);
    if (ctx[uart].rx_cb) {
        const uint8_t rx = (uint8_t)uart_config[uart].rx_pin;
        PADS_BANK0->GPIO[rx] = gpio_pad_ctrl_value(RX_PAD);
        IO_BANK0->GPIO[rx].CTRL = gpio_io_ctrl_value(UART_IO);
    }
}

int uart_mode(uart_t uart, uart_data_bits_t data_bits, uart_parity_t uart_parity,
              uart_stop_bits_t stop_bits)
{
    assert(uart < UART_NUMOF);
    UART0_Type *dev = uart_config[uart].dev;

    io_reg_atomic_clear(&dev->UARTCR, UARTCR_ENABLE);
    /* no parity, one stop bit, FIFOs off, no break; this write also latches
     * the baud divisors */
    dev->UARTLCR_H = (uint32_t)data_bits << UART_UARTLCR_H_WLEN_Pos;
    if (stop_bits == UART_STOP_BITS_2) {
        io_reg_atomic_set(&dev->UARTLCR_H, UART_UARTLCR_H_STP2_Msk);
    }
    switch (uart_parity) {
    case UART_PARITY_NONE:
        break;
    case UART_PARITY_EVEN:
        io_reg_atomic_set(&dev->UARTLCR_H, UART_UARTLCR_H_PEN_Msk | UART_UARTLCR_H_EPS_Msk);
        break;
    case UART_PARITY_ODD:
        io_reg_atomic_set(&dev->UARTLCR_H, UART_UARTLCR_H_PEN_Msk);
        break;
    default:
        return UART_NOMODE;
    }
    io_reg_atomic_set(&dev->UARTCR, UARTCR_ENABLE);
    return UART_OK;
}

int uart_init(uart_t uart, uint32_t baud, uart_rx_cb_t rx_cb, void *arg)
{
    if (uart >= UART_NUMOF) {
        return UART_NODEV;
    }
    /* before the pins: uart_init_pins routes RX only with a callback. A
     * receive interrupt of the previous set-up may still come until the
     * power-cycle below: it must not see the new callback with the old
     * argument. */
    const unsigned state = irq_disable();
    ctx[uart].rx_cb = rx_cb;
    ctx[uart].arg = arg;
    irq_restore(state);

    _poweron(uart);
    uart_init_pins(uart);
    _set_symbolrate(uart, baud);
    if (uart_mode(uart, UART_DATA_BITS_8, UART_PARITY_NONE, UART_STOP_BITS_1) != UART_OK) {
        return UART_NOMODE;
    }
    if (rx_cb) {
        UART0_Type *dev = uart_config[uart].dev;
        _irq_enable(uart);
        dev->UARTICR = dev->UARTRIS;
        /* drop a stale byte, so the first interrupt brings a new one */
        (void)dev->UARTDR;
        io_reg_atomic_set(&dev->UARTCR, UART_UARTCR_RXE_Msk);
    }
    return UART_OK;
}

namespace {

/* The transmitter can take a byte: the block is out of reset and enabled
 * with its transmitter. Before the console is set up (a panic during the
 * start-up), or while uart_mode rewrites the frame, it cannot, and a byte
 * written then would wait for ever in the holding register. */
bool _tx_usable(uart_t uart, const UART0_Type *dev)
{
    return (RESETS->RESET_DONE & _reset_mask(uart)) && (dev->UARTCR & UART_TX_ENABLE) == UART_TX_ENABLE;
}

/* With the FIFO off, TXFF is set while the one-byte holding register is full. */
inline void _wait_holding_free(const UART0_Type *dev)
{
    while (dev->UARTFR & UART_UARTFR_TXFF_Msk) {
    }
}

} // namespace

/*
 * Every printer (a thread, a handler, the fault report, the NMI) may be
 * preempted by another one between any two instructions. Each waits until the
 * holding register is free before it writes, and returns only once its last
 * byte has been taken by the shifter, so that a printer it preempted finds
 * the register free again: no byte lands on a full holding register. Output
 * the transmitter cannot send is dropped rather than waited for.
 */
void uart_write(uart_t uart, const uint8_t *data, size_t len)
{
    assert(uart < UART_NUMOF);
    UART0_Type *dev = uart_config[uart].dev;
    if (len == 0 || !_tx_usable(uart, dev)) {
        return;
    }
    for (size_t i = 0; i < len; i++) {
        _wait_holding_free(dev);
        dev->UARTDR = data[i];
    }
    _wait_holding_free(dev);
}

extern "C" {

void isr_uart0(void)
{
    isr_handler(0);
}

void isr_uart1(void)
{
    isr_handler(1);
}

} /* extern "C" */
