/*
 * Console on UART0. No newline translation anywhere: bytes pass unchanged in
 * both directions.
 */
#include "stdio_uart.h"

#include "isrpipe.h"
#include "periph/uart.h"
#include "stdio_base.h"

static_assert((STDIO_UART_RX_BUFSIZE & (STDIO_UART_RX_BUFSIZE - 1)) == 0,
              "STDIO_UART_RX_BUFSIZE must be a power of two");

namespace {

uint8_t _rx_buf_mem[STDIO_UART_RX_BUFSIZE];

/* Receive callback of the UART, in interrupt context. A byte that finds the
 * pipe full is lost. */
void _isrpipe_write_one_wrapper(void *arg, uint8_t value)
{
    (void)isrpipe_write_one(static_cast<isrpipe_t *>(arg), value);
}

} // namespace

isrpipe_t stdio_uart_isrpipe = ISRPIPE_INIT(_rx_buf_mem);

void stdio_init(void)
{
    /* a console that fails to start stays silent; there is nowhere to say so */
    (void)uart_init(STDIO_UART_DEV, STDIO_UART_BAUDRATE, _isrpipe_write_one_wrapper,
                    &stdio_uart_isrpipe);
}

ssize_t stdio_read(void *buffer, size_t count)
{
    return isrpipe_read(&stdio_uart_isrpipe, static_cast<uint8_t *>(buffer), count);
}

ssize_t stdio_write(const void *buffer, size_t len)
{
    uart_write(STDIO_UART_DEV, static_cast<const uint8_t *>(buffer), len);
    return (ssize_t)len;
}
