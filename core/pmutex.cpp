/*
 * Owned mutex with priority inheritance (pmutex.h). A thread's priority is
 * always derived: its base priority, raised to the first (most important)
 * waiter of each owned mutex it holds. Every change of a wait list or of a
 * holding re-derives it along the chain of holders.
 */
#include <errno.h>

#include "irq.h"
#include "pmutex.h"
#include "sched_inline.h"
#include "sched_wait.h"
#include "thread.h"

namespace {

uint8_t _derived_priority(const thread_t *thread)
{
    uint8_t priority = thread->base_priority;
    for (const pmutex_t *held = thread->held; held != nullptr; held = held->next_held) {
        const thread_t *first = sched_first_waiter(&held->waiters);
        if (first != nullptr && first->priority < priority) {
            priority = first->priority;
        }
    }
    return priority;
}

/* Re-derive `thread`'s priority, and on along the chain while a holder
 * waiting for another owned mutex changes. */
void _follow_chain(thread_t *thread)
{
    while (thread != nullptr) {
        const uint8_t priority = _derived_priority(thread);
        if (priority == thread->priority) {
            return;
        }
        sched_set_priority(thread, priority);
        if (thread->status != STATUS_MUTEX_BLOCKED || thread->wait_kind != SCHED_WAIT_PMUTEX) {
            return;
        }
        thread = static_cast<pmutex_t *>(thread->wait_data)->owner;
    }
}

/* `priority` is lent to `holder`, and on along the chain of holders that
 * wait for another owned mutex. Interrupts masked; a runnable holder ends
 * the chain, and the block that follows takes the next-thread choice. */
[[gnu::noinline]] void _lend(thread_t *holder, uint8_t priority)
{
    while (holder != nullptr && priority < holder->priority) {
        if (holder->status >= STATUS_ON_RUNQUEUE) {
            if (!sched_requeue_first(sched_state(), holder, priority)) {
                sched_set_priority(holder, priority);
            }
            return;
        }
        sched_set_priority(holder, priority);
        if (holder->status != STATUS_MUTEX_BLOCKED || holder->wait_kind != SCHED_WAIT_PMUTEX) {
            return;
        }
        holder = static_cast<pmutex_t *>(holder->wait_data)->owner;
    }
}

void _take(pmutex_t *mutex, thread_t *thread)
{
    mutex->owner = thread;
    mutex->depth = 1;
    mutex->next_held = thread->held;
    thread->held = mutex;
}

void _drop(pmutex_t *mutex, thread_t *thread)
{
    pmutex_t **link = &thread->held;
    while (*link != mutex) {
        link = &(*link)->next_held;
    }
    *link = mutex->next_held;
    mutex->next_held = nullptr;
    mutex->owner = nullptr;
    mutex->depth = 0;
}

/*
 * The lock's masked step: taken, refused, or the caller blocks. After a
 * timed entry (`entered`) the timeout is set already; else a timed lock
 * (`due_us`) sets it in the block.
 */
[[gnu::always_inline]] inline int _lock_masked(pmutex_t *mutex, thread_t *me, uint32_t timeout, bool entered,
                                               uint64_t due_us)
{
    const unsigned state = irq_disable();
    thread_t *const owner = mutex->owner;
    if (owner == nullptr) {
        if (entered) {
            (void)sched_leave_timed(me);
        }
        _take(mutex, me);
        irq_restore(state);
        return 0;
    }
    if (owner == me) {
        /* (an entry needs another holder) */
        if (!mutex->recursive) {
            irq_restore(state);
            return -EDEADLK;
        }
        mutex->depth = static_cast<uint16_t>(mutex->depth + 1);
        irq_restore(state);
        return 0;
    }
    if (entered && me->wait_result == -ETIMEDOUT) {
        /* the timeout expired before the block */
        (void)sched_leave_timed(me);
        irq_restore(state);
        return -ETIMEDOUT;
    }
    if (timeout == KTIMER_NO_WAIT) {
        irq_restore(state);
        return -EAGAIN;
    }
    /* The holder (and its holders) run at least at the caller's priority
     * from now on; the caller joins the wait list next. (With interrupts
     * masked before the call, the block panics.) */
    me->wait_data = mutex;
    if (me->priority < owner->priority) {
        /* a runnable holder first of its queue, in line: the chain ends
         * there (the block below takes the next-thread choice) */
        if (owner->status < STATUS_ON_RUNQUEUE || !sched_requeue_first(sched_state(), owner, me->priority)) {
            _lend(owner, me->priority);
        }
    }
    /* On success the unlock has handed the mutex over already. */
    const unsigned how = SCHED_HOW(STATUS_MUTEX_BLOCKED, SCHED_WAIT_PMUTEX, state);
    if (entered) {
        /* the entry's timeout now wakes the blocked caller */
        sched_timed_blocks(me);
        return sched_block_wait(&mutex->waiters, how);
    }
    if (due_us == SCHED_NO_DUE) {
        return sched_block_wait(&mutex->waiters, how);
    }
    /* the mutex was taken only between the steps: the block sets what is
     * due */
    return sched_block_until(due_us, &mutex->waiters, how);
}

/* The timed lock, out of line: the plain one's frame, which its woken
 * caller pops, stays small. */
[[gnu::noinline]] int _lock_timed(pmutex_t *mutex, thread_t *me, uint32_t timeout)
{
    /* The clock is read before masking, out of the masked window: the due
     * time counts from the call. */
    const uint64_t due = ktimer_now_us() + timeout;
    bool entered = false;
    if (mutex->owner != nullptr) {
        /* Likely to wait: the alarm is armed ahead, and the timeout is set
         * in a masked step of its own, the thread still runnable
         * (SCHED_WAIT_ENTERING); the block's window keeps it. Each step its
         * own window. */
        ktimer_arm_ahead(due);
        const unsigned state = irq_disable();
        if (state == 0 && mutex->owner != nullptr && mutex->owner != me) {
            sched_enter_timed(me, due);
            entered = true;
        }
        irq_restore(state);
    }
    return _lock_masked(mutex, me, timeout, entered, due);
}

} // namespace

extern "C" {

int pmutex_init(pmutex_t *mutex, bool recursive)
{
    if (mutex == nullptr) {
        return -EINVAL;
    }
    *mutex = pmutex_t{{nullptr}, nullptr, nullptr, 0, static_cast<uint8_t>(recursive ? 1 : 0), 0, PMUTEX_MAGIC};
    return 0;
}

int pmutex_lock(pmutex_t *mutex, uint32_t timeout)
{
    thread_t *const me = thread_get_active();
    /* Checked before masking: none of it changes while the caller runs. */
    if (mutex->magic != PMUTEX_MAGIC || me == nullptr || irq_is_in()) {
        return -EINVAL;
    }
    if (timeout != KTIMER_NO_WAIT && timeout != KTIMER_FOREVER) {
        return _lock_timed(mutex, me, timeout);
    }
    return _lock_masked(mutex, me, timeout, false, SCHED_NO_DUE);
}

int pmutex_unlock(pmutex_t *mutex)
{
    sched_state_t *const sched = sched_state();
    thread_t *const me = thread_get_active();
    /* Checked before masking: only the holder changes a held mutex, and a
     * mutex the caller does not hold never becomes its meanwhile. */
    if (mutex->magic != PMUTEX_MAGIC) {
        return -EINVAL;
    }
    if (mutex->owner != me || me == nullptr) {
        return -EPERM;
    }
    if (mutex->depth > 1) {
        mutex->depth = static_cast<uint16_t>(mutex->depth - 1);
        return 0;
    }
    const unsigned state = irq_disable();
    _drop(mutex, me);
    /* what was lent through this mutex is given back: the caller runs,
     * so no chain goes on from it */
    const uint8_t priority = me->held == nullptr ? me->base_priority : _derived_priority(me);
    list_node_t *const head = mutex->waiters.next;
    if (head != nullptr) {
        /* by hand, without the hint (sched_wait.h): the wake stays short */
        mutex->waiters.next = head->next;
        thread_t *const heir = container_of(head, thread_t, rq_entry);
        _take(mutex, heir);
        heir->wait_data = nullptr;
        /* The waiters that remain came after the heir in priority order:
         * none lends it more than it has, so its priority stands. */
        if (heir->wait_timer.next != nullptr) {
            ktimer_cancel_locked(&heir->wait_timer);
        }
        heir->wait_result = 0;
        if (!sched_hand_over(sched, me, heir, priority)) {
            sched_make_ready(sched, heir);
            if (priority != me->priority) {
                sched_set_active_priority(sched, me, priority);
            }
        }
    }
    else if (priority != me->priority) {
        sched_set_active_priority(sched, me, priority);
    }
    irq_restore(state);
    sched_switch_inline(sched);
    return 0;
}

void pmutex_waiter_left(thread_t *thread)
{
    auto *mutex = static_cast<pmutex_t *>(thread->wait_data);
    thread->wait_data = nullptr;
    _follow_chain(mutex->owner);
}

} // extern "C"
