/*
 * Console on a UART: output polled through the driver, input queued by the
 * receive interrupt in an ISR pipe.
 */
#ifndef STDIO_UART_H
#define STDIO_UART_H

#include "isrpipe.h"
#include "periph/uart.h"
#include "stdio_base.h"

#ifdef __cplusplus
extern "C" {
#endif

#ifndef STDIO_UART_DEV
#define STDIO_UART_DEV UART_DEV(0)
#endif

#ifndef STDIO_UART_BAUDRATE
#define STDIO_UART_BAUDRATE (115200)
#endif

/** Receive buffer size; must be a power of two. */
#ifndef STDIO_UART_RX_BUFSIZE
#define STDIO_UART_RX_BUFSIZE (64)
#endif

/** The console's receive pipe, valid from load time on. */
extern isrpipe_t stdio_uart_isrpipe;

#ifdef __cplusplus
}
#endif

#endif /* STDIO_UART_H */
