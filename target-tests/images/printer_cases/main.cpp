/*
 * Scenes for the console's printers and the watchdog. After the start
 * command the main thread reads one command byte and plays the scene:
 *
 *   l  a long print (LONG_PRINT_CHARS characters) from the thread while
 *      timer 0's channel 0 prints "[0] tick" from its handler every
 *      TICK_PERIOD_US
 *   h  one long line printed from the timer's handler
 *   f  an undefined instruction in the thread: the hard-fault report
 *   w  arm the watchdog for WATCHDOG_MS, then an interrupt handler that
 *      never returns
 *   a  arm the watchdog for WATCHDOG_MS and go back to waiting for a command
 *   c  print lines without end from the thread, with the tick lines: a
 *      console stream for measuring the emulator over a long run
 *
 * Anything else prints the list again.
 */
#include <stdint.h>
#include <stdio.h>

#include "cortexm_regs.h"
#include "cpu_conf.h"
#include "fmt.h"
#include "mutex.h"
#include "periph/timer.h"
#include "periph/wdt.h"

namespace {

constexpr unsigned LONG_PRINT_CHARS = 2000;
constexpr unsigned TICK_PERIOD_US = 5000;
constexpr unsigned HANDLER_LINE_DELAY_US = 1000;
constexpr uint32_t WATCHDOG_MS = 20;
/* A chip line without a driver; this image binds it to a handler that
 * never returns. */
constexpr IRQn_Type STUCK_HANDLER_IRQ = RTC_IRQ_IRQn;

char long_text[LONG_PRINT_CHARS + 1];
mutex_t done = MUTEX_INIT_LOCKED;

void tick(void *, int channel)
{
    print_str("[");
    print_u32_dec((uint32_t)channel);
    print_str("] tick\n");
}

void handler_line(void *, int)
{
    timer_stop(TIMER_DEV(0));
    print_str("handler line: 0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\n");
    mutex_unlock(&done);
}

void long_print()
{
    for (unsigned i = 0; i < LONG_PRINT_CHARS; i++) {
        long_text[i] = (char)('a' + i % 26);
    }
    timer_init(TIMER_DEV(0), 1000000, tick, nullptr);
    timer_set_periodic(TIMER_DEV(0), 0, TICK_PERIOD_US, TIM_FLAG_RESET_ON_SET | TIM_FLAG_RESET_ON_MATCH);
    print_str(long_text);
    timer_stop(TIMER_DEV(0));
    print_str("\nlong print done\n");
}

[[noreturn]] void endless_print()
{
    timer_init(TIMER_DEV(0), 1000000, tick, nullptr);
    timer_set_periodic(TIMER_DEV(0), 0, TICK_PERIOD_US, TIM_FLAG_RESET_ON_SET | TIM_FLAG_RESET_ON_MATCH);
    for (uint32_t line = 0;; line++) {
        print_str("line ");
        print_u32_dec(line);
        print_str(": 0123456789abcdefghijklmnopqrstuvwxyz0123456789\n");
    }
}

void handler_print()
{
    timer_init(TIMER_DEV(0), 1000000, handler_line, nullptr);
    timer_set_periodic(TIMER_DEV(0), 0, HANDLER_LINE_DELAY_US, TIM_FLAG_RESET_ON_SET | TIM_FLAG_RESET_ON_MATCH);
    mutex_lock(&done);
    print_str("handler print done\n");
}

[[noreturn]] void undefined_instruction()
{
    __asm__ volatile("udf #0");
    __builtin_unreachable();
}

void stuck_handler()
{
    wdt_start(WATCHDOG_MS);
    print_str("watchdog armed\n");
    nvic_enable_irq(STUCK_HANDLER_IRQ);
    NVIC->ISPR[0] = 1u << STUCK_HANDLER_IRQ;
}

} // namespace

extern "C" void isr_rtc0(void)
{
    for (;;) {
    }
}

int main(void)
{
    for (;;) {
        print_str("Printer scenes: l h f w a c\n");
        const int command = getchar();
        switch (command) {
        case 'l':
            long_print();
            break;
        case 'h':
            handler_print();
            break;
        case 'f':
            undefined_instruction();
        case 'w':
            stuck_handler();
            break;
        case 'a':
            wdt_start(WATCHDOG_MS);
            print_str("watchdog armed\n");
            break;
        case 'c':
            endless_print();
        default:
            break;
        }
    }
}
