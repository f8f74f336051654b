/*
 * Thread flags (thread_flags.h). A waiting thread's mask is its wait_arg;
 * the setter takes the bits for it, so that no other waiter's clear can
 * come between.
 */
#include <errno.h>

#include "irq.h"
#include "sched_inline.h"
#include "sched_wait.h"
#include "thread_flags.h"

namespace {

/* The bits `thread` takes now, or 0 while its wait is not satisfied. */
thread_flags_t _satisfied(const thread_t *thread, thread_status_t status)
{
    const auto mask = static_cast<thread_flags_t>(thread->wait_arg);
    const thread_flags_t set = thread->flags & mask;
    // With mask 0x5 and flags 0x1, a wait for all gets 0 and goes on waiting, while a wait for any
    // takes 0x1.
    if (status == STATUS_FLAG_BLOCKED_ALL) {
        return set == mask ? set : 0;
    }
    return set;
}

[[gnu::always_inline]] inline int _wait(thread_flags_t mask, uint32_t timeout, thread_status_t status)
{
    // An empty mask could never be satisfied, since 0 from _satisfied means "not yet".
    if (mask == 0) {
        return -EINVAL;
    }
    const unsigned state = irq_disable();
    thread_t *me = thread_get_active();
    // Stored before the check because _satisfied reads it, here and again from thread_flags_set
    // once this thread is blocked.
    me->wait_arg = mask;
    const thread_flags_t taken = _satisfied(me, status);
    if (taken != 0) {
        me->flags &= static_cast<thread_flags_t>(~taken);
        irq_restore(state);
        return taken;
    }
    // Interrupts stay masked from the check to the block, so a set cannot slip in between and be
    // missed. sched_block restores the mask and returns the bits the setter took, or a negative
    // error.
    return sched_block(nullptr, SCHED_HOW(status, SCHED_WAIT_OTHER, state), timeout);
}

} // namespace

extern "C" {

int thread_flags_set(kernel_pid_t pid, thread_flags_t mask)
{
    if (!pid_is_valid(pid)) {
        return -ESRCH;
    }
    sched_state_t *const sched = sched_state();
    const unsigned state = irq_disable();
    auto *thread = const_cast<thread_t *>(sched_threads[pid]);
    if (thread == nullptr) {
        irq_restore(state);
        return -ESRCH;
    }
    // Bits nobody waits for yet stay pending for a later wait.
    thread->flags |= mask;
    const thread_status_t status = thread->status;
    // The status decides, as wait_arg keeps its old mask after a wait has ended.
    if (status == STATUS_FLAG_BLOCKED_ANY || status == STATUS_FLAG_BLOCKED_ALL) {
        const thread_flags_t taken = _satisfied(thread, status);
        if (taken != 0) {
            thread->flags &= static_cast<thread_flags_t>(~taken);
            sched_wake(sched, thread, taken);
            irq_restore(state);
            sched_switch_inline(sched);
            return 0;
        }
    }
    irq_restore(state);
    return 0;
}

int thread_flags_wait_any(thread_flags_t mask, uint32_t timeout)
{
    return _wait(mask, timeout, STATUS_FLAG_BLOCKED_ANY);
}

int thread_flags_wait_all(thread_flags_t mask, uint32_t timeout)
{
    return _wait(mask, timeout, STATUS_FLAG_BLOCKED_ALL);
}

thread_flags_t thread_flags_clear(thread_flags_t mask)
{
    const unsigned state = irq_disable();
    thread_t *me = thread_get_active();
    // Read before the clear, so the caller learns which of these bits were set.
    const thread_flags_t was = me->flags & mask;
    me->flags &= static_cast<thread_flags_t>(~mask);
    irq_restore(state);
    return was;
}

} // extern "C"
