/*
 * Blocking with a timeout and waking, shared by every blocking service.
 */
#include <errno.h>
#include <stdint.h>

#include "irq.h"
#include "ktimer.h"
#include "mutex.h"
#include "panic.h"
#include "sched.h"
#include "sched_inline.h"
#include "sched_wait.h"
#include "thread.h"
#include "thread_arch.h"

/* The owned mutex re-derives its holder's priority when a waiter leaves on
 * a timeout; weak, so that images without it do not link it. */
extern "C" void pmutex_waiter_left(thread_t *thread) __attribute__((weak));

namespace {

/* Out of line: the blocking call's own frame, which the woken thread pops,
 * stays small. */
[[gnu::noinline]] void _set_timeout(thread_t *thread, uint64_t due_us)
{
    thread->wait_timer.callback = sched_timeout_expired;
    thread->wait_timer.arg = thread;
    ktimer_set_locked(&thread->wait_timer, due_us, 0);
}

/* The timeout of a timed entry (SCHED_WAIT_ENTERING), expired before the
 * block: the thread, still runnable, does not block. */
void _entry_expired(void *arg)
{
    static_cast<thread_t *>(arg)->wait_result = -ETIMEDOUT;
}


/*
 * The rest of the block's masked step, in line in its two forms: the
 * checked thread `me` off its run queue with the next-thread choice, what
 * it waits on, and into its wait list.
 */
[[gnu::always_inline]] inline void _block_active(sched_state_t *sched, thread_t *me, list_node_t *list, unsigned how)
{
    sched_block_active(sched, me, static_cast<thread_status_t>(how & 0xff));
    me->wait_kind = static_cast<uint8_t>(how >> 8);
    me->wait_list = list;
    if (list == nullptr) {
        me->wait_result = 0;
    }
    else if (me->wait_kind == SCHED_WAIT_MUTEX) {
        /* the ownerless mutex's list keeps no hint */
        me->wait_result = 0;
        thread_add_to_list(list, me);
    }
    /* the insert sets wait_result (0, or the hint of a new first) */
    else if (!sched_wait_insert_fast(list, me)) {
        sched_wait_insert(list, me);
    }
}

/*
 * A sleep waits for nothing but its time, so its caller's mask guards
 * nothing: the timeout is set in a masked step of its own, the thread
 * still runnable (SCHED_WAIT_ENTERING), as a timed lock of an owned mutex
 * does, and the block's step keeps it. Each step its own window. Unmasked
 * before the call (else the general form panics); returns once woken.
 */
/* A sleep's timeout: the thread waits in no list and its result goes
 * unread, so its wake is the wake primitive and the switch request alone
 * (sched_timeout_expired without its wait-list test and result). In the
 * kernel alarm's handler, where nothing else runs: nothing is masked. */
/* A timeout's wake, in the kernel alarm's handler (where no thread and no
 * other handler runs, so nothing is masked): the thread runnable, a switch
 * asked of the handler's end where it preempts. */
[[gnu::always_inline]] inline void _wake_on_timeout(thread_t *thread)
{
    sched_state_t *const sched = sched_state();
    sched_make_ready(sched, thread);
    if (sched_preempts(sched)) {
        sched->request = 1;
    }
}

void _sleep_expired(void *arg)
{
    _wake_on_timeout(static_cast<thread_t *>(arg));
}

[[gnu::always_inline]] inline int _sleep_until(uint64_t due_us, unsigned how)
{
    sched_state_t *const sched = sched_state();
    thread_t *const me = sched_block_thread(sched);
    if (irq_is_in()) {
        core_panic(PANIC_GENERAL_ERROR, SCHED_CANNOT_BLOCK);
    }
    irq_restore(0);
    (void)irq_disable();
    sched_enter_timed(me, due_us);
    irq_restore(0);
    (void)irq_disable();
    if (me->wait_result == -ETIMEDOUT) {
        /* Due already between the steps (the handlers that ran there took
         * that long): it blocks all the same, as a sleep always does, with
         * its timeout set again in this step; the alarm wakes it at once. */
        (void)sched_leave_timed(me);
        _set_timeout(me, due_us);
    }
    me->wait_timer.callback = _sleep_expired;
    _block_active(sched, me, nullptr, how);
    sched_block_end(how);
    return me->wait_result;
}

} // namespace

extern "C" {

/* flattened: the next-thread choice's bit search stays in line; nothing
 * kept across the switch but the return, so the woken sleeper's way back is
 * short */
[[gnu::flatten]] void sched_sleep_until(uint64_t due_us, unsigned state)
{
    if (state != 0) {
        /* the general form panics */
        (void)sched_block_until(due_us, nullptr, SCHED_HOW(STATUS_SLEEPING, SCHED_WAIT_OTHER, state));
        return;
    }
    (void)_sleep_until(due_us, SCHED_HOW(STATUS_SLEEPING, SCHED_WAIT_OTHER, 0));
}

/* The sleeps of ktimer.h, here beside the block they end in: the clock read
 * and the alarm armed ahead before masking, out of the masked window. The
 * relative one is flattened, so that a woken sleeper returns from one frame;
 * the absolute one keeps its early return for a past time short. */
[[gnu::flatten]] void ktimer_sleep_us(uint32_t duration_us)
{
    if (duration_us == 0) {
        return;
    }
    const uint64_t due_us = ktimer_arm_ahead_in(duration_us);
    sched_sleep_until(due_us, irq_disable());
}

void ktimer_sleep_until(uint64_t wake_us)
{
    if (ktimer_now_us() >= wake_us) {
        return;
    }
    sched_sleep_until(ktimer_arm_ahead(wake_us), irq_disable());
}

/* flattened: the next-thread choice's bit search stays in line */
[[gnu::flatten]] int sched_block_wait(list_node_t *list, unsigned how)
{
    sched_state_t *const sched = sched_state();
    thread_t *const me = sched_block_thread(sched);
    _block_active(sched, me, list, how);
    sched_block_end(how);
    return me->wait_result;
}

/* out of line, for a caller that keeps its frame small */
int sched_block_none(unsigned how)
{
    return sched_block_none_inline(how);
}

/* flattened: the next-thread choice's bit search stays in line */
[[gnu::flatten]] int sched_block_until(uint64_t due_us, list_node_t *list, unsigned how)
{
    if (due_us == SCHED_NO_DUE) {
        return sched_block_wait(list, how);
    }
    if (list == nullptr && (how & 0xff) == STATUS_SLEEPING && (how >> 16) == 0) {
        return _sleep_until(due_us, how);
    }
    sched_state_t *const sched = sched_state();
    thread_t *const me = sched_block_thread(sched);
    /* the timeout first, in the same masked step: the due time is spent
     * before the block needs the registers */
    _set_timeout(me, due_us);
    _block_active(sched, me, list, how);
    sched_block_end(how);
    return me->wait_result;
}

int sched_block_for(list_node_t *list, unsigned how, uint32_t timeout)
{
    return sched_block_until(ktimer_now_us() + timeout, list, how);
}

void sched_leave_wait_list(thread_t *thread)
{
    list_node_t *list = thread->wait_list;
    if (list == nullptr) {
        return;
    }
    sched_wait_unlink(list, thread);
    thread->wait_list = nullptr;
    if (thread->status == STATUS_MUTEX_BLOCKED) {
        if (thread->wait_kind == SCHED_WAIT_PMUTEX) {
            pmutex_waiter_left(thread);
        }
        else if (thread->wait_kind == SCHED_WAIT_MUTEX && list->next == nullptr) {
            /* The mutex stays locked, now without waiters. */
            list->next = MUTEX_LOCKED;
        }
    }
}

void sched_enter_timed(thread_t *me, uint64_t due_us)
{
    me->wait_kind = SCHED_WAIT_ENTERING;
    me->wait_result = 0;
    /* until the block takes it over (sched_timed_blocks) */
    me->wait_timer.callback = _entry_expired;
    me->wait_timer.arg = me;
    ktimer_set_locked(&me->wait_timer, due_us, 0);
}

bool sched_leave_timed(thread_t *me)
{
    me->wait_kind = SCHED_WAIT_OTHER;
    if (me->wait_timer.next != nullptr) {
        ktimer_cancel_locked(&me->wait_timer);
    }
    return me->wait_result == -ETIMEDOUT;
}

void sched_timeout_expired(void *arg)
{
    /* A timer callback: it runs in the kernel alarm's handler, where no
     * thread and no other handler runs, so nothing is masked, and a switch
     * is asked of the handler's end. */
    auto *thread = static_cast<thread_t *>(arg);
    if (thread->wait_list != nullptr) {
        sched_leave_wait_list(thread);
    }
    /* sched_wake without its timer removal: the timer list took this
     * timer out before it ran the callback */
    thread->wait_result = -ETIMEDOUT;
    _wake_on_timeout(thread);
}

thread_t *sched_wake_first(list_node_t *list, int result)
{
    if (list->next == nullptr) {
        return nullptr;
    }
    thread_t *const thread = sched_wait_take_first(list);
    sched_wake(sched_state(), thread, result);
    return thread;
}

} // extern "C"
