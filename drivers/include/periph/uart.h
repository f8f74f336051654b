/*
 * UART devices: polled transmit, interrupt-driven receive.
 */
#ifndef PERIPH_UART_H
#define PERIPH_UART_H

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "periph_conf.h"

#ifdef __cplusplus
extern "C" {
#endif

/** UART device index. */
typedef uint_fast8_t uart_t;

#define UART_DEV(x) ((uart_t)(x))
#define UART_UNDEF  ((uart_t)UINT_FAST8_MAX)

/** Receive callback, run in interrupt context for every good byte. */
typedef void (*uart_rx_cb_t)(void *arg, uint8_t data);

/** A device's receive callback and its argument. */
typedef struct {
    uart_rx_cb_t rx_cb;
    void *arg;
} uart_isr_ctx_t;

/** Results of the UART operations. */
enum : int16_t {
    UART_OK = 0,
    UART_NODEV = -ENODEV,
    UART_NOBAUD = -ENOTSUP,
    UART_NOMODE = -ENOTSUP,
    UART_INTERR = -EIO,
};

/** Data bits per character; the values are the PL011 WLEN codes. */
typedef enum : uint8_t {
    UART_DATA_BITS_5 = 0,
    UART_DATA_BITS_6 = 1,
    UART_DATA_BITS_7 = 2,
    UART_DATA_BITS_8 = 3,
} uart_data_bits_t;

typedef enum : uint8_t {
    UART_PARITY_NONE = 0,
    UART_PARITY_EVEN = 1,
    UART_PARITY_ODD = 2,
    UART_PARITY_MARK = 3,
    UART_PARITY_SPACE = 4,
} uart_parity_t;

typedef enum : uint8_t {
    UART_STOP_BITS_1 = 0,
    UART_STOP_BITS_2 = 1,
} uart_stop_bits_t;

/**
 * Power-cycles @p uart and sets it up for @p baud 8N1 on its board pins. The
 * receive path (pin and interrupt) is set up only when @p rx_cb is not NULL.
 *
 * @return UART_OK, UART_NODEV or UART_NOMODE
 */
int uart_init(uart_t uart, uint32_t baud, uart_rx_cb_t rx_cb, void *arg);

/**
 * Sets the frame format; the UART is disabled while it changes.
 *
 * @return UART_OK, or UART_NOMODE for mark, space or an unknown parity (the
 *         UART is then left disabled)
 */
int uart_mode(uart_t uart, uart_data_bits_t data_bits, uart_parity_t uart_parity,
              uart_stop_bits_t stop_bits);

/** Routes the board pins of @p uart to it (RX only with a receive callback). */
void uart_init_pins(uart_t uart);

/**
 * Sends @p len bytes; returns once the last one has left the holding register.
 * Safe in any nesting of thread, handlers, fault and NMI: no byte is lost.
 * Output is dropped while the UART is held in reset or disabled.
 */
void uart_write(uart_t uart, const uint8_t *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* PERIPH_UART_H */
