/*
 * Round-robin among equal priorities: a periodic software timer moves the
 * running thread behind the other runnable threads of its priority. Off
 * until sched_set_time_slice turns it on.
 */
#include <stdint.h>

#include "irq.h"
#include "ktimer.h"
#include "sched.h"
#include "sched_inline.h"
#include "thread.h"

namespace {

void _slice_ended(void *)
{
    sched_state_t *const sched = sched_state();
    const unsigned state = irq_disable();
    auto *active = const_cast<thread_t *>(sched->active);
    if (active != nullptr && active->status == STATUS_RUNNING) {
        clist_node_t *queue = &sched->runqueues[active->priority];
        clist_node_t *last = queue->next;
        if (last->next != last) {
            /* the first (the running thread) becomes the last */
            queue->next = last->next;
            sched->next = sched_first_ready(sched);
        }
    }
    irq_restore(state);
    sched_switch_inline(sched);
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
