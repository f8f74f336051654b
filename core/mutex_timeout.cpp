/*
 * The mutex's lock with a timeout, in a module of its own: it brings the
 * timer list along, which the plain lock and the unlock do not need.
 */
#include <errno.h>
#include <stdint.h>

#include "irq.h"
#include "mutex.h"
#include "sched.h"
#include "sched_wait.h"
#include "thread.h"

extern "C" {

int mutex_lock_timeout(mutex_t *mutex, uint32_t timeout)
{
    const unsigned state = irq_disable();
    if (mutex->queue.next == nullptr) {
        mutex->queue.next = MUTEX_LOCKED;
        irq_restore(state);
        return 0;
    }
    if (timeout == KTIMER_NO_WAIT) {
        irq_restore(state);
        return -EAGAIN;
    }
    /* The wait list proper is null-terminated: MUTEX_LOCKED stands for an
     * empty one. The unlock hands the mutex over with result 0. */
    if (mutex->queue.next == MUTEX_LOCKED) {
        mutex->queue.next = nullptr;
    }
    return sched_block(&mutex->queue, SCHED_HOW(STATUS_MUTEX_BLOCKED, SCHED_WAIT_MUTEX, state), timeout);
}

} // extern "C"
