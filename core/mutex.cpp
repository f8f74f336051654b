/*
 * Mutex: lock state and wait queue in one pointer (see mutex.h).
 */
#include <stddef.h>
#include <stdint.h>

#include "assert.h"
#include "irq.h"
#include "mutex.h"
#include "panic.h"
#include "sched.h"
#include "sched_inline.h"
#include "sched_wait.h"
#include "thread.h"
#include "thread_arch.h"

namespace {

/* Queues the running thread on a locked mutex, with interrupts masked
 * (`state`: the mask before the lock). Out of line, so that the lock keeps
 * nothing in registers across it: the woken thread's way back then pops
 * little. */
[[gnu::noinline]] void _mutex_park(mutex_t *mutex, unsigned state)
{
    /* Blocking parks the running thread: before the first thread starts
     * there is none to park. */
    thread_t *me = thread_get_active();
    assert(me != nullptr);

    /* Parking needs the context switch, which waits for unmasked interrupts
     * and the end of every handler: the thread would stay queued as blocked
     * and vanish at the next unmask. Nothing sound is left to do. */
    if (state != 0 || irq_is_in()) {
        core_panic(PANIC_GENERAL_ERROR, MUTEX_LOCK_CANNOT_BLOCK);
    }

    /* Off the run queue first: the wait list reuses the run-queue link. */
    sched_set_status(me, STATUS_MUTEX_BLOCKED);
    me->wait_list = &mutex->queue;
    me->wait_kind = SCHED_WAIT_MUTEX;
    if (mutex->queue.next == MUTEX_LOCKED) {
        /* MUTEX_LOCKED is no list end, so the first waiter is stored directly. */
        mutex->queue.next = &me->rq_entry;
        me->rq_entry.next = nullptr;
    }
    else {
        thread_add_to_list(&mutex->queue, me);
    }
}

} // namespace

extern "C" {

bool mutex_lock_internal(mutex_t *mutex, bool block)
{
    const unsigned state = irq_disable();

    if (mutex->queue.next == nullptr) {
        mutex->queue.next = MUTEX_LOCKED;
        irq_restore(state);
        return true;
    }
    if (!block) {
        irq_restore(state);
        return false;
    }
    _mutex_park(mutex, state);

    /* Running again means an unlock has handed the mutex over. The result
     * is set before the switch (the empty asm hides its value), so the
     * woken thread goes straight to the return. Parking returns only when
     * interrupts were unmasked before the lock. */
    bool handed_over = true;
    __asm__("" : "+l"(handed_over));
    irq_restore(0);
    thread_arch_switch_unmasked();
    return handed_over;
}

void mutex_unlock(mutex_t *mutex)
{
    sched_state_t *const sched = sched_state();
    const unsigned state = irq_disable();

    list_node_t *head = mutex->queue.next;
    /* Unlocked (null) or locked without waiters (MUTEX_LOCKED, all ones):
     * either way unlocked now, found with one test. */
    if (reinterpret_cast<uintptr_t>(head) + 1 <= 1) {
        mutex->queue.next = nullptr;
        irq_restore(state);
        return;
    }

    /* The woken thread now holds the mutex: locked still, with or without
     * further waiters. */
    list_node_t *const rest = head->next;
    mutex->queue.next = rest ? rest : MUTEX_LOCKED;

    /* A waiter is on no run queue: the scheduler's wake primitive. */
    sched_wake(sched, container_of(head, thread_t, rq_entry), 0);
    irq_restore(state);
    sched_switch_inline(sched);
}

} // extern "C"
