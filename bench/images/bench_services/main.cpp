/*
 * The kernel's services, one path per bench_mode (set by the benchmark
 * before main runs). A waiter of priority 6 (more important than main, 7)
 * blocks in the service; main, or the kernel's timer, wakes it each round:
 *
 *   SEMA     main posts a semaphore the waiter waits on
 *   MSG      main sends a message the waiter receives
 *   RPC      main sends and waits for the reply the waiter sends back
 *   FLAGS    main sets the flag the waiter waits for
 *   PMUTEX   main holds an owned mutex the waiter waits for (main runs at
 *            the waiter's priority meanwhile) and unlocks it
 *   MBOX_ISR a periodic software timer's callback puts a message into the
 *            mailbox the waiter reads; main spins
 *   SLEEP    the waiter sleeps a period; main spins
 *   TIME     no waiter: main sleeps until each of 10,000 periods and
 *            records how late it woke, then sleeps a second and counts
 *            the kernel's alarms meanwhile
 *   MASKED   eight waiters of priorities 6 to 13, created most important
 *            first, queue on one owned mutex (each with a timeout, so the
 *            timer list holds eight) that main (14) holds; main then
 *            unlocks, and the mutex passes down the line
 */
#include "ktimer.h"
#include "mbox.h"
#include "msg.h"
#include "pmutex.h"
#include "sema.h"
#include "thread.h"
#include "thread_flags.h"

extern "C" {

enum bench_services_mode : unsigned { SEMA, MSG, RPC, FLAGS, PMUTEX, MBOX_ISR, SLEEP, TIME, MASKED };

/* The path the benchmark times; it may change it before main runs. */
volatile unsigned bench_mode = SEMA;

sema_t bench_sema = SEMA_INIT(0, 1);
sema_t bench_go = SEMA_INIT(0, 1);
msg_t bench_msg;
msg_t bench_reply;
pmutex_t bench_pmutex = PMUTEX_INIT;
msg_t bench_box_mem[4];
mbox_t bench_box = MBOX_INIT(bench_box_mem, 4);
kernel_pid_t bench_waiter_pid;

/* TIME: lateness of the first and of the last period, alarms in 1 s. */
volatile uint32_t bench_first_late;
volatile uint32_t bench_last_late;
volatile uint32_t bench_alarms;
volatile uint32_t bench_time_done;

/* MASKED: rounds main has finished. */
volatile uint32_t bench_masked_rounds;

void *bench_waiter(void *arg);
void bench_round(void);
void bench_time_finished(void);

} // extern "C"

namespace {

constexpr unsigned PERIOD_US = 200;
constexpr unsigned TIME_PERIODS = 10000;
constexpr unsigned TIME_PERIOD_US = 100;
constexpr int WAITERS = 8;
constexpr int WAITER_STACK = 512;
alignas(8) char waiter_stacks[WAITERS][WAITER_STACK];

const msg_t put_msg = {};

void put_cb(void *)
{
    mbox_put(&bench_box, &put_msg, KTIMER_NO_WAIT);
}

ktimer_t put_timer = KTIMER_INIT(put_cb, nullptr);

void *masked_waiter(void *)
{
    for (;;) {
        if (pmutex_lock(&bench_pmutex, 1000000) == 0) {
            pmutex_unlock(&bench_pmutex);
        }
        sema_wait(&bench_go, KTIMER_FOREVER);
    }
}

void spin()
{
    for (;;) {
        __asm__ volatile("" ::: "memory");
    }
}

void time_figures()
{
    uint64_t wake = ktimer_now_us();
    // Period 0 is not measured: it runs the loop's code (the sleep path and
    // what follows the wake-up) from the flash the first time; the measured
    // ones run it warm.
    for (unsigned k = 0; k <= TIME_PERIODS; k++) {
        wake += TIME_PERIOD_US;
        ktimer_sleep_until(wake);
        const auto late = static_cast<uint32_t>(ktimer_now_us() - wake);
        if (k == 1) {
            bench_first_late = late;
        }
        bench_last_late = late;
    }
    ktimer_sleep_us(10);
    const uint32_t before = ktimer_interrupts;
    ktimer_sleep_us(1000000);
    bench_alarms = ktimer_interrupts - before;
    bench_time_done = 1;
    bench_time_finished();
}

} // namespace

/* One loop per mode, chosen once: a round runs the service calls alone. */
void *bench_waiter(void *)
{
    switch (bench_mode) {
    case SEMA:
        for (;;) {
            sema_wait(&bench_sema, KTIMER_FOREVER);
        }
    case MSG:
        for (;;) {
            msg_receive(&bench_msg, KTIMER_FOREVER);
        }
    case RPC:
        for (;;) {
            msg_receive(&bench_msg, KTIMER_FOREVER);
            msg_reply(&bench_msg, &bench_msg);
        }
    case FLAGS:
        for (;;) {
            thread_flags_wait_any(1, KTIMER_FOREVER);
        }
    case PMUTEX:
        for (;;) {
            sema_wait(&bench_go, KTIMER_FOREVER);
            pmutex_lock(&bench_pmutex, KTIMER_FOREVER);
            pmutex_unlock(&bench_pmutex);
        }
    case MBOX_ISR:
        for (;;) {
            mbox_get(&bench_box, &bench_msg, KTIMER_FOREVER);
        }
    default:
        for (;;) {
            ktimer_sleep_us(PERIOD_US);
        }
    }
}

/* Where the benchmark stops to read the TIME figures. */
[[gnu::noinline]] void bench_time_finished(void)
{
    __asm__ volatile("" ::: "memory");
}

/* One round of MASKED, from main. */
void bench_round(void)
{
    pmutex_lock(&bench_pmutex, KTIMER_FOREVER);
    for (int i = 0; i < WAITERS; i++) {
        sema_post(&bench_go);
    }
    /* the waiters run and queue on the mutex, main running at the
     * priority of the first that blocks */
    ktimer_sleep_us(100);
    pmutex_unlock(&bench_pmutex);
    bench_masked_rounds = bench_masked_rounds + 1;
}

int main(void)
{
    const unsigned mode = bench_mode;
    if (mode == TIME) {
        time_figures();
        spin();
    }
    if (mode == MASKED) {
        sched_set_priority(thread_get_active(), 14);
        thread_get_active()->base_priority = 14;
        for (int i = 0; i < WAITERS; i++) {
            thread_create(waiter_stacks[i], WAITER_STACK, static_cast<uint8_t>(6 + i), THREAD_CREATE_WOUT_YIELD,
                          masked_waiter, nullptr, "waiter");
        }
        /* they queue on the mutex main holds (bench_round), each behind the
         * more important ones */
        for (;;) {
            bench_round();
        }
    }
    bench_waiter_pid = thread_create(waiter_stacks[0], WAITER_STACK, THREAD_PRIORITY_MAIN - 1, 0, bench_waiter,
                                     nullptr, "waiter");
    switch (mode) {
    case MBOX_ISR:
        ktimer_set(&put_timer, PERIOD_US, PERIOD_US);
        spin();
        break;
    case SLEEP: spin(); break;
    default: break;
    }
    for (;;) {
        switch (mode) {
        case SEMA: sema_post(&bench_sema); break;
        case MSG: msg_send(&bench_msg, bench_waiter_pid, KTIMER_FOREVER); break;
        case RPC: msg_send_receive(&bench_msg, &bench_reply, bench_waiter_pid, KTIMER_FOREVER); break;
        case FLAGS: thread_flags_set(bench_waiter_pid, 1); break;
        case PMUTEX:
            pmutex_lock(&bench_pmutex, KTIMER_FOREVER);
            sema_post(&bench_go);
            pmutex_unlock(&bench_pmutex);
            break;
        default: break;
        }
    }
}
