/*
 * sampler: a template application to copy. Four activities, each in the
 * form the kernel offers for it:
 *
 *   sampler   (priority 4) wakes every SAMPLE_PERIOD_US with
 *             ktimer_sleep_until, so its period has no drift, reads the
 *             input pin and keeps count of its samples and of how late it
 *             woke at worst
 *   worker    (priority 5) takes the events an interrupt handler puts into
 *             a mailbox: each falling edge of the button pin (to ground,
 *             with the pad's pull-up) with its time
 *   console   (priority 6) prints one status line every STATUS_PERIOD_US
 *   heartbeat (main, priority 7) toggles the board LED every
 *             HEARTBEAT_US
 *
 * The figures the threads share are guarded by an owned mutex (pmutex.h),
 * so a less important holder cannot hold up a more important thread
 * longer than its critical section. The image starts at once, without
 * waiting for a key.
 *
 * The console is the USB serial port and UART0 together (CMakeLists.txt:
 * CONSOLE usb_uart): the same lines on both. Until a host opens the USB port
 * (DTR) the lines wait in the port's buffer, so a terminal opened after
 * boot still shows the first ones.
 *
 * The watchdog is armed first thing, for WATCHDOG_MS. The kernel feeds it
 * each time the core goes idle; here that happens every 10 ms at the latest
 * (the sampler's period). The longest stretch without idle is a status line:
 * about 8 ms of UART0 at 115200 baud, plus up to 100 ms if a host that set
 * DTR stops reading the USB port (the console then waits that long once,
 * STDIO_USB_STALL_US, and drops what does not fit). 250 ms is over twice
 * that, and a handler or a thread that hangs is reset within a quarter of a
 * second; the next boot says why before "sampler: started".
 */
#include <stdint.h>

#include "board.h"
#include "fmt.h"
#include "ktimer.h"
#include "mbox.h"
#include "periph/gpio.h"
#include "periph/wdt.h"
#include "pmutex.h"
#include "thread.h"

namespace {

constexpr uint32_t SAMPLE_PERIOD_US = 10000;
constexpr uint32_t STATUS_PERIOD_US = 500000;
constexpr uint32_t HEARTBEAT_US = 250000;
constexpr uint32_t WATCHDOG_MS = 250;
constexpr gpio_t BUTTON_PIN = GPIO_PIN(0, 15);
constexpr gpio_t SAMPLED_PIN = BUTTON_PIN;

constexpr int STACK = 768;
alignas(8) char sampler_stack[STACK];
alignas(8) char worker_stack[STACK];
alignas(8) char console_stack[STACK];

/* What the threads share, under `figures_lock`. */
struct figures_t {
    uint32_t samples;
    uint32_t high_samples;
    uint32_t worst_late_us;
    uint32_t events;
    uint32_t last_event_ms;
};
figures_t figures;
pmutex_t figures_lock = PMUTEX_INIT;

msg_t event_mem[8];
mbox_t events = MBOX_INIT(event_mem, 8);

/* Interrupt context: never blocks; a full mailbox drops the event. */
void button_pressed(void *)
{
    msg_t event{};
    event.content.value = static_cast<uint32_t>(ktimer_now_us() / 1000);
    (void)mbox_put(&events, &event, KTIMER_NO_WAIT);
}

void *sampler(void *)
{
    uint64_t wake = ktimer_now_us();
    for (;;) {
        wake += SAMPLE_PERIOD_US;
        ktimer_sleep_until(wake);
        const auto late = static_cast<uint32_t>(ktimer_now_us() - wake);
        const int level = gpio_read(SAMPLED_PIN);
        pmutex_lock(&figures_lock, KTIMER_FOREVER);
        figures.samples++;
        figures.high_samples += static_cast<uint32_t>(level);
        figures.worst_late_us = late > figures.worst_late_us ? late : figures.worst_late_us;
        pmutex_unlock(&figures_lock);
    }
    return nullptr;
}

void *worker(void *)
{
    for (;;) {
        msg_t event;
        if (mbox_get(&events, &event, KTIMER_FOREVER) != 0) {
            continue;
        }
        pmutex_lock(&figures_lock, KTIMER_FOREVER);
        figures.events++;
        figures.last_event_ms = event.content.value;
        pmutex_unlock(&figures_lock);
    }
    return nullptr;
}

void print_field(const char *name, uint32_t value)
{
    print_str(name);
    print_u32_dec(value);
}

void *console(void *)
{
    uint64_t wake = ktimer_now_us();
    for (;;) {
        wake += STATUS_PERIOD_US;
        ktimer_sleep_until(wake);
        pmutex_lock(&figures_lock, KTIMER_FOREVER);
        const figures_t now = figures;
        pmutex_unlock(&figures_lock);
        print_field("sampler: t=", static_cast<uint32_t>(wake / 1000));
        print_field(" ms samples=", now.samples);
        print_field(" high=", now.high_samples);
        print_field(" late_max=", now.worst_late_us);
        print_field(" us events=", now.events);
        print_field(" last_event=", now.last_event_ms);
        print_str(" ms\n");
    }
    return nullptr;
}

} // namespace

int main(void)
{
    (void)wdt_start(WATCHDOG_MS);
    print_str("sampler: started\n");
    (void)gpio_init_int(BUTTON_PIN, GPIO_IN_PU, GPIO_FALLING, button_pressed, nullptr);
    thread_create(sampler_stack, STACK, 4, 0, sampler, nullptr, "sampler");
    thread_create(worker_stack, STACK, 5, 0, worker, nullptr, "worker");
    thread_create(console_stack, STACK, 6, 0, console, nullptr, "console");
    uint64_t wake = ktimer_now_us();
    for (;;) {
        wake += HEARTBEAT_US;
        ktimer_sleep_until(wake);
        gpio_toggle(LED0_PIN);
    }
}
