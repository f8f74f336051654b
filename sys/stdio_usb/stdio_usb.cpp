/*
 * Console on the USB CDC-ACM port (and UART0 with STDIO_USB_AND_UART). No
 * newline translation: bytes pass unchanged in both directions.
 */
#include "stdio_usb.h"

#include "irq.h"
#include "periph_cpu.h"
#include "rp2040_regs.h"

#ifdef STDIO_USB_AND_UART
#include "stdio_uart.h"
#endif

static_assert((STDIO_USB_RX_BUFSIZE & (STDIO_USB_RX_BUFSIZE - 1)) == 0,
              "STDIO_USB_RX_BUFSIZE must be a power of two");
static_assert(STDIO_USB_RX_BUFSIZE >= 128, "STDIO_USB_RX_BUFSIZE must hold two USB packets");

namespace {

uint8_t _rx_buf_mem[STDIO_USB_RX_BUFSIZE];

/* The host stopped reading while a write waited: later writes do not wait
 * again until it has taken a packet (the count moves past this). */
bool _host_stalled;
uint32_t _stalled_at;

#ifdef STDIO_USB_AND_UART
void _uart_rx(void *arg, uint8_t value)
{
    (void)isrpipe_write_one(static_cast<isrpipe_t *>(arg), value);
}
#endif

/* Interrupts masked (a handler, a panic): nothing would ever make room. */
bool _cannot_wait()
{
    uint32_t primask;
    __asm__ volatile("mrs %0, primask" : "=r"(primask));
    return primask != 0 || irq_is_in();
}

} // namespace

isrpipe_t stdio_usb_isrpipe = ISRPIPE_INIT(_rx_buf_mem);

void stdio_init(void)
{
#ifdef STDIO_USB_AND_UART
    (void)uart_init(STDIO_UART_DEV, STDIO_UART_BAUDRATE, _uart_rx, &stdio_usb_isrpipe);
#endif
    rpx0xx_tick_start(); /* TIMER times a writer's wait for the host */
    usb_cdc_acm_init(&stdio_usb_isrpipe);
}

ssize_t stdio_read(void *buffer, size_t count)
{
    const int n = isrpipe_read(&stdio_usb_isrpipe, static_cast<uint8_t *>(buffer), count);
    usb_cdc_acm_rx_resume();
    return n;
}

ssize_t stdio_write(const void *buffer, size_t len)
{
    const auto *bytes = static_cast<const uint8_t *>(buffer);
#ifdef STDIO_USB_AND_UART
    uart_write(STDIO_UART_DEV, bytes, len);
#endif
    size_t done = usb_cdc_acm_write(bytes, len);
    uint32_t packets = usb_cdc_acm_tx_packets();
    uint32_t since = TIMER->TIMERAWL;
    if (_host_stalled && packets != _stalled_at) {
        _host_stalled = false;
    }
    while (done < len && !_host_stalled && usb_cdc_acm_dtr() && !_cannot_wait()) {
        const uint32_t now_packets = usb_cdc_acm_tx_packets();
        const uint32_t now = TIMER->TIMERAWL;
        if (now_packets != packets) {
            packets = now_packets;
            since = now;
        }
        else if (now - since >= STDIO_USB_STALL_US) {
            _host_stalled = true; /* it has stopped reading: the rest is dropped */
            _stalled_at = packets;
            break;
        }
        done += usb_cdc_acm_write(bytes + done, len - done);
    }
    return (ssize_t)len;
}
