/*
 * Two threads and a mutex, the smallest image that does something: main
 * unlocks the mutex bench_rounds times, and each time the more important
 * waiter wakes, takes it and blocks on it again. The benchmark times the
 * context switches and the wake-ups of this hand-over; its size is the
 * footprint of a minimal application. No printf: the one message goes out
 * through print_str.
 */
#include "fmt.h"
#include "mutex.h"
#include "thread.h"

extern "C" {

/* Hand-overs main makes; the benchmark may change it before main runs. */
volatile unsigned bench_rounds = 32;

/* Locked from the start: the waiter blocks on it at once. */
mutex_t bench_handover = MUTEX_INIT_LOCKED;

void *bench_waiter(void *arg);

} // extern "C"

namespace {

/* The waiter calls nothing but the mutex: a small stack does. */
constexpr int WAITER_STACK = 512;
alignas(8) char waiter_stack[WAITER_STACK];

} // namespace

void *bench_waiter(void *)
{
    for (;;) {
        mutex_lock(&bench_handover);
    }
}

int main(void)
{
    thread_create(waiter_stack, sizeof(waiter_stack), THREAD_PRIORITY_MAIN - 1, 0,
                  bench_waiter, nullptr, "waiter");
    for (unsigned n = 0; n < bench_rounds; ++n) {
        mutex_unlock(&bench_handover);
    }
    print_str("bench: done\n");
    return 0;
}
