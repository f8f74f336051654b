/*
 * Periodic timer test: channel 0 fires every 25 ms and resets the counter on
 * each match, which keeps the channels with larger targets from ever firing.
 * The callback stops the timer at the 12th tick and wakes main, which reports
 * the ticks per channel; three rounds, then a check that an alarm set on a
 * stopped timer stays silent.
 */
#include <atomic>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>

#include "fmt.h"
#include "mutex.h"
#include "periph/timer.h"
#include "periph_conf.h"
#include "test_utils/expect.h"

#ifndef XTIMER_DEV
#define XTIMER_DEV TIMER_DEV(0)
#endif
#ifndef XTIMER_HZ
#define XTIMER_HZ MHZ(1)
#endif

#define TIMER_CYCL   (XTIMER_DEV)
#define CYCLE_MS     (25UL)
#define CYCLES_MAX   (10)
#define MAX_CHANNELS (10)
#define ITERATIONS   (3)

namespace {

unsigned int count[MAX_CHANNELS];

void cb(void *arg, int chan)
{
    const unsigned int seen = count[chan]++;

    print_str("[");
    print_u32_dec((uint32_t)chan);
    print_str("] tick\n");
    if (seen > CYCLES_MAX) {
        timer_stop(TIMER_CYCL);
        mutex_unlock(static_cast<mutex_t *>(arg));
    }
}

const char *_print_ok(int chan, bool *succeeded)
{
    /* channel 0 must have ticked, the others must have been held off */
    if (chan == 0 && count[chan] > 0) {
        return "OK";
    }
    if (chan > 0 && count[chan] == 0) {
        return "OK";
    }
    *succeeded = false;
    return "ERROR";
}

void _cb_set_stopped(void *arg, int chan)
{
    (void)chan;
    *static_cast<bool *>(arg) = false;
    print_str("TIM_FLAG_SET_STOPPED failed\n");
    timer_stop(TIMER_CYCL);
}

} // namespace

int main(void)
{
    mutex_t lock = MUTEX_INIT;
    const unsigned long timer_hz = XTIMER_HZ;
    const unsigned int steps = (unsigned int)((CYCLE_MS * timer_hz) / 1000UL);
    bool succeeded;
    unsigned int channel_numof;

    printf("\nRunning Timer %d at %lu Hz.\n", (int)TIMER_CYCL, timer_hz);
    printf("One counter cycle is %u ticks or %lu ms\n", steps, CYCLE_MS);
    print_str("Will print 'tick' every cycle.\n\n");

    expect(timer_init(TIMER_CYCL, timer_hz, cb, &lock) == 0);

    print_str("TEST START\n");
    succeeded = true;
    channel_numof = 1;

    for (unsigned int iter = 0; iter < ITERATIONS; iter++) {
        printf("Running iteration %u of %u\n", iter + 1, (unsigned int)ITERATIONS);
        const mutex_t locked = MUTEX_INIT_LOCKED;
        lock = locked;
        memset(count, 0, sizeof(count));

        /* arm every channel the driver has, each with a larger target than
         * channel 0's; the first refusal tells how many there are */
        for (unsigned int chan = 1; chan < MAX_CHANNELS; chan++) {
            if (timer_set_periodic(TIMER_CYCL, (int)chan, (1 + chan) * steps,
                                   TIM_FLAG_RESET_ON_SET)) {
                channel_numof = chan;
                break;
            }
        }

        if (iter == 0) {
            timer_set_periodic(TIMER_CYCL, 0, steps, TIM_FLAG_RESET_ON_MATCH);
        }
        else {
            /* channel 0 is still armed and periodic from the first round */
            timer_start(TIMER_CYCL);
        }

        mutex_lock(&lock);

        print_str("\nCycles:\n");
        for (unsigned int i = 0; i < channel_numof; i++) {
            printf("channel %u = %02u\t[%s]\n", i, count[i], _print_ok((int)i, &succeeded));
        }
    }

    /* an alarm set while the timer is stopped must not fire */
    expect(timer_init(TIMER_CYCL, timer_hz, _cb_set_stopped, &succeeded) == 0);
    timer_set_periodic(TIMER_CYCL, 0, 25, TIM_FLAG_SET_STOPPED | TIM_FLAG_RESET_ON_SET);
    /* about a second at 125 MHz: time enough for the alarm, were the timer
     * running */
    volatile unsigned int spin = 0;
    while (spin <= 12499999U) {
        spin = spin + 1;
    }
    /* the alarm callback may have cleared succeeded in interrupt context
     * meanwhile: keep the compiler from reading it before the wait */
    std::atomic_signal_fence(std::memory_order_seq_cst);

    print_str(succeeded ? "TEST SUCCEEDED\n" : "TEST FAILED\n");
    return 0;
}
