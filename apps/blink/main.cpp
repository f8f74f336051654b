/*
 * blink: the board's LED on and off every half second, and a line on the
 * console at start. The timer's channel 0 fires every 500 ms and wakes main,
 * which toggles the LED. A starting point for an application of one's own
 * (./kavu new NAME writes a copy).
 */
#include "board.h"
#include "fmt.h"
#include "mutex.h"
#include "periph/timer.h"

namespace {

constexpr unsigned int TICK_HZ = 1000000;  /* the timer counts microseconds */
constexpr unsigned int HALF_PERIOD_US = 500000;

mutex_t tick = MUTEX_INIT_LOCKED;

void on_tick(void *arg, int channel)
{
    (void)channel;
    mutex_unlock(static_cast<mutex_t *>(arg));
}

} // namespace

int main(void)
{
    print_str("blink: the LED changes every 500 ms\n");
    timer_init(TIMER_DEV(0), TICK_HZ, on_tick, &tick);
    timer_set_periodic(TIMER_DEV(0), 0, HALF_PERIOD_US, TIM_FLAG_RESET_ON_MATCH);
    for (;;) {
        mutex_lock(&tick); /* asleep until the next tick */
        LED0_TOGGLE;
    }
    return 0;
}
