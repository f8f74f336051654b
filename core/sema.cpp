/*
 * Counting semaphore (sema.h).
 */
#include <errno.h>

#include "irq.h"
#include "sched_inline.h"
#include "sched_wait.h"
#include "sema.h"

extern "C" {

int sema_init(sema_t *sema, unsigned count, unsigned max)
{
    if (sema == nullptr || max == 0 || count > max) {
        return -EINVAL;
    }
    sema->waiters.next = nullptr;
    sema->count = count;
    sema->max = max;
    sema->magic = SEMA_MAGIC;
    return 0;
}

int sema_post(sema_t *sema)
{
    sched_state_t *const sched = sched_state();
    const unsigned state = irq_disable();
    list_node_t *head = sema->waiters.next;
    /* Only an initialised semaphore has waiters (the wait checks its
     * mark), so the mark is checked on the way without one. */
    if (head != nullptr) {
        /* by hand, without the hint (sched_wait.h): the wake stays short */
        sema->waiters.next = head->next;
        sched_wake(sched, container_of(head, thread_t, rq_entry), 0);
        irq_restore(state);
        sched_switch_inline(sched);
        return 0;
    }
    if (sema->magic != SEMA_MAGIC) {
        irq_restore(state);
        return -EINVAL;
    }
    if (sema->count >= sema->max) {
        irq_restore(state);
        return -EOVERFLOW;
    }
    sema->count = sema->count + 1;
    irq_restore(state);
    return 0;
}

int sema_wait(sema_t *sema, uint32_t timeout)
{
    const unsigned state = irq_disable();
    if (sema->magic != SEMA_MAGIC) {
        irq_restore(state);
        return -EINVAL;
    }
    if (sema->count > 0) {
        sema->count = sema->count - 1;
        irq_restore(state);
        return 0;
    }
    return sched_block(&sema->waiters, SCHED_HOW(STATUS_MUTEX_BLOCKED, SCHED_WAIT_OTHER, state), timeout);
}

unsigned sema_count(const sema_t *sema)
{
    return sema->count;
}

} // extern "C"
