/*
 * Console scenes and driver probes for the on-target tests.
 *
 * After the start command main runs the console scenes, each announced by a
 * prompt line, and answers on the console:
 *
 *   "burst?"  waits, without reading, until the receive buffer is full, lets
 *             a few more byte times pass, then reads with room for 100 bytes
 *   "three?"  waits until three bytes are queued, reads one, then asks for 100
 *   "block?"  reads from the empty pipe, asking for up to 10 bytes
 *
 * Every read is answered "<count>:<the bytes>\n". Then come the stream
 * buffering lines; "char?" reads one byte with getchar, answered
 * "getchar:<the byte>\n", which sets up stdin's buffer; then the stream
 * set-up, "done", and main ends; the probes
 * below stay for the tests to call into the idle image.
 */
#include <stdint.h>
#include <stdio.h>

#include "fmt.h"
#include "periph/timer.h"
#include "periph_conf.h"
#include "stdio_base.h"
#include "stdio_uart.h"
#include "tsrb.h"

extern "C" {

/* Timer probe: calls seen and the raw counter at the last one, per channel. */
volatile uint32_t timer_probe_calls[4];
volatile uint32_t timer_probe_time[4];
void *volatile timer_probe_arg;

void timer_probe_cb(void *arg, int channel)
{
    timer_probe_time[channel] = TIMER->TIMERAWL;
    timer_probe_calls[channel] = timer_probe_calls[channel] + 1;
    timer_probe_arg = arg;
}

/* UART probe: the bytes handed to a receive callback, in order. */
volatile uint8_t uart_probe_bytes[16];
volatile uint32_t uart_probe_count;

void uart_probe_rx_cb(void *arg, uint8_t data)
{
    (void)arg;
    if (uart_probe_count < sizeof(uart_probe_bytes)) {
        uart_probe_bytes[uart_probe_count] = data;
    }
    uart_probe_count = uart_probe_count + 1;
}

/* Functions only the tests call into (the timer driver and these printers
 * have no user here otherwise); main reads this table so the linker keeps
 * them. */
const void *const probe_entry_points[] = {
    reinterpret_cast<const void *>(timer_init),
    reinterpret_cast<const void *>(timer_set_periodic),
    reinterpret_cast<const void *>(timer_start),
    reinterpret_cast<const void *>(timer_stop),
    reinterpret_cast<const void *>(timer_probe_cb),
    reinterpret_cast<const void *>(uart_probe_rx_cb),
    reinterpret_cast<const void *>(print_s32_dec),
    reinterpret_cast<const void *>(print_u32_hex),
};

} /* extern "C" */

namespace {

void spin(unsigned int rounds)
{
    volatile unsigned int i = 0;
    while (i < rounds) {
        i = i + 1;
    }
}

void wait_queued(unsigned int count)
{
    while (tsrb_avail(&stdio_uart_isrpipe.tsrb) < count) {
    }
}

void read_and_echo(size_t count)
{
    uint8_t buf[100];
    const ssize_t got = stdio_read(buf, count);
    print_u32_dec((uint32_t)got);
    print_str(":");
    stdio_write(buf, (size_t)got);
    print_str("\n");
}

void stream_setup_line(const char *name, FILE *stream)
{
    print_str(name);
    print_str(" size=");
    print_u32_dec((uint32_t)stream->_bf._size);
    print_str(" linebuf=");
    print_u32_dec((stream->_flags & __SLBF) ? 1 : 0);
    print_str(" heap=");
    print_u32_dec((stream->_flags & __SMBF) ? 1 : 0);
    print_str("\n");
}

} // namespace

int main(void)
{
    for (const void *const &entry : probe_entry_points) {
        (void)*static_cast<const void *const volatile *>(&entry);
    }

    puts("burst?");
    wait_queued(STDIO_UART_RX_BUFSIZE);
    spin(20000); /* about 1.3 ms: the bytes beyond the buffer arrive and drop */
    read_and_echo(100);

    puts("three?");
    wait_queued(3);
    read_and_echo(1);
    read_and_echo(100);

    puts("block?");
    read_and_echo(10);

    /* stdout holds text until a newline, a flush or a direct print */
    printf("pending");
    stdio_write("<raw>", 5);
    print_str("|direct\n");
    printf("held");
    stdio_write("#", 1);
    fflush(stdout);
    printf("\n");
    printf("line\n");
    stdio_write("!\n", 2);

    puts("char?");
    const int c = getchar();
    print_str("getchar:");
    stdio_write(&c, 1);
    print_str("\n");

    stream_setup_line("stdout", stdout);
    stream_setup_line("stdin", stdin);
    puts("done");
    return 0;
}
