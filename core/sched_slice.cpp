/*
 * Round-robin among equal priorities: a periodic software timer moves the
 * running thread behind the other runnable threads of its priority. Off
 * until sched_set_time_slice turns it on.
 */
#include <stdint.h>

#include "irq.h"
#include "ktimer.h"
#include "sched.h"
#include "thread.h"

namespace {

/* The running thread yields, as if it had called thread_yield. */
void _slice_ended(void *)
{
    thread_yield();
}

constinit ktimer_t _slice = KTIMER_INIT(_slice_ended, nullptr);

} // namespace

extern "C" {

int sched_set_time_slice(uint32_t slice_us)
{
    if (slice_us == 0) {
        ktimer_remove(&_slice);
        return 0;
    }
    return ktimer_set(&_slice, slice_us, slice_us);
}

} // extern "C"
