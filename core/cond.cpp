/*
 * Condition variable (cond.h).
 */
#include <errno.h>

#include "cond.h"
#include "irq.h"
#include "sched_inline.h"
#include "sched_wait.h"
#include "thread.h"

extern "C" {

int cond_init(cond_t *cond)
{
    if (cond == nullptr) {
        return -EINVAL;
    }
    cond->waiters.next = nullptr;
    cond->magic = COND_MAGIC;
    return 0;
}

int cond_wait(cond_t *cond, mutex_t *mutex, uint32_t timeout)
{
    const unsigned state = irq_disable();
    if (cond->magic != COND_MAGIC) {
        irq_restore(state);
        return -EINVAL;
    }
    /* Released and queued in one masked stretch: no signal is lost between
     * the two. The unlock's switch request waits for the unmask. */
    mutex_unlock(mutex);
    const int result = sched_block(&cond->waiters, SCHED_HOW(STATUS_COND_BLOCKED, SCHED_WAIT_OTHER, state), timeout);
    mutex_lock(mutex);
    return result;
}

int cond_signal(cond_t *cond)
{
    sched_state_t *const sched = sched_state();
    const unsigned state = irq_disable();
    if (cond->magic != COND_MAGIC) {
        irq_restore(state);
        return -EINVAL;
    }
    sched_wake_first(&cond->waiters, 0);
    irq_restore(state);
    sched_switch_inline(sched);
    return 0;
}

int cond_broadcast(cond_t *cond)
{
    sched_state_t *const sched = sched_state();
    const unsigned state = irq_disable();
    if (cond->magic != COND_MAGIC) {
        irq_restore(state);
        return -EINVAL;
    }
    /* One waiter per masked stretch, so that the masked time does not grow
     * with the number of waiters. */
    while (sched_wake_first(&cond->waiters, 0) != nullptr) {
        irq_restore(state);
        (void)irq_disable();
    }
    irq_restore(state);
    sched_switch_inline(sched);
    return 0;
}

} // extern "C"
