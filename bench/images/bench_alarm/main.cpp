/*
 * An alarm wakes a thread: timer 0's channel 0 fires every ALARM_PERIOD_US
 * and its callback unlocks bench_tick, on which the waiter blocks again each
 * round. What else happens decides the path from the alarm to the waiter;
 * the benchmark picks it in bench_mode before main runs:
 *
 *   BUSY        main spins: the handler's switch request preempts it
 *   IDLE_LAST   main blocks for good before the waiter does; the waiter is
 *               the last thread that blocked when the core goes idle
 *   IDLE_OTHER  after each wake-up the waiter lets main run, which blocks
 *               after it; the core idles with main as the last thread
 *   BUSY_PLAIN  as BUSY, but channel 0 does not reset the counter on its
 *               match: channel 1 does, at twice channel 0's target, and its
 *               callback unlocks the same mutex
 */
#include "mutex.h"
#include "periph/timer.h"
#include "thread.h"

extern "C" {

enum bench_alarm_mode : unsigned { BUSY, IDLE_LAST, IDLE_OTHER, BUSY_PLAIN };

/* The path the benchmark times; it may change it before main runs. */
volatile unsigned bench_mode = BUSY;

/* Unlocked by the alarm callback, locked again by the waiter. */
mutex_t bench_tick = MUTEX_INIT_LOCKED;

/* Main blocks on it; in IDLE_OTHER the waiter unlocks it each round. */
mutex_t bench_main_gate = MUTEX_INIT_LOCKED;

void bench_alarm_cb(void *arg, int channel);
void *bench_waiter(void *arg);

} // extern "C"

namespace {

/* 25000 cycles at 125 MHz: every round ends long before the next alarm. */
constexpr unsigned ALARM_PERIOD_US = 200;
constexpr uint32_t TIMER_HZ = 1000000;
constexpr int WAITER_STACK = 512;
alignas(8) char waiter_stack[WAITER_STACK];

} // namespace

void bench_alarm_cb(void *arg, int)
{
    mutex_unlock(static_cast<mutex_t *>(arg));
}

/* arg: the mutex to unlock after each wake-up, or null. */
void *bench_waiter(void *arg)
{
    auto *gate = static_cast<mutex_t *>(arg);
    for (;;) {
        mutex_lock(&bench_tick);
        if (gate != nullptr) {
            mutex_unlock(gate);
        }
    }
}

int main(void)
{
    const unsigned mode = bench_mode;
    /* More important than main, so that it runs and blocks at once; in
     * IDLE_LAST less important, so that it runs only once main has blocked. */
    const uint8_t priority = mode == IDLE_LAST ? THREAD_PRIORITY_MAIN + 1 : THREAD_PRIORITY_MAIN - 1;
    thread_create(waiter_stack, sizeof(waiter_stack), priority, 0, bench_waiter,
                  mode == IDLE_OTHER ? &bench_main_gate : nullptr, "waiter");
    timer_init(TIMER_DEV(0), TIMER_HZ, bench_alarm_cb, &bench_tick);
    if (mode == BUSY_PLAIN) {
        timer_set_periodic(TIMER_DEV(0), 1, ALARM_PERIOD_US, TIM_FLAG_RESET_ON_SET | TIM_FLAG_RESET_ON_MATCH);
        timer_set_periodic(TIMER_DEV(0), 0, ALARM_PERIOD_US / 2, 0);
    }
    else {
        timer_set_periodic(TIMER_DEV(0), 0, ALARM_PERIOD_US, TIM_FLAG_RESET_ON_SET | TIM_FLAG_RESET_ON_MATCH);
    }
    if (mode == BUSY || mode == BUSY_PLAIN) {
        for (;;) {
            __asm__ volatile("" ::: "memory");
        }
    }
    for (;;) {
        mutex_lock(&bench_main_gate);
    }
}
