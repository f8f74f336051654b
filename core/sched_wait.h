/*
 * Blocking and waking, for the kernel's services: a thread blocks in a
 * priority-ordered wait list (or none), optionally until a due time, and
 * is woken through the scheduler's wake primitive with a result. Private to
 * core/.
 */
#ifndef SCHED_WAIT_H
#define SCHED_WAIT_H

#include <errno.h>
#include <stdint.h>

#include "irq.h"
#include "panic.h"
#include "ktimer.h"
#include "list.h"
#include "sched.h"
#include "sched_inline.h"
#include "thread.h"

extern "C" {

/** What a thread waits on, where its state does not say (thread_t::wait_kind). */
#define SCHED_WAIT_OTHER  0 /**< the state says it all, or a semaphore */
#define SCHED_WAIT_MUTEX  1 /**< the ownerless mutex: its empty list reads MUTEX_LOCKED */
#define SCHED_WAIT_PMUTEX 2 /**< the owned mutex: its holder's priority follows */
#define SCHED_WAIT_ENTERING THREAD_WAIT_ENTERING /**< runnable, timeout set ahead of the block */

/** Due time of a wait without a time limit. */
#define SCHED_NO_DUE UINT64_MAX

/**
 * How a thread blocks: its state, what it waits on where the state does not
 * say (SCHED_WAIT_*), and the interrupt mask from before the caller's
 * irq_disable, in one word, so that the blocking call takes few enough
 * arguments for the services to end in it (a tail call: the woken thread
 * returns from it straight into the service's caller).
 */
#define SCHED_HOW(status, kind, state) ((unsigned)(status) | ((unsigned)(kind) << 8) | ((unsigned)(state) << 16))

/**
 * Block the active thread in `list` (null: in none) as `how` says, for at
 * most `timeout` µs (KTIMER_FOREVER: no limit). Called with interrupts
 * masked; returns unmasked, once woken, with the waker's result (0, or
 * -ETIMEDOUT). KTIMER_NO_WAIT does not block: it restores the mask and
 * returns -EAGAIN. Blocking from a handler or with interrupts masked before
 * the call panics (SCHED_CANNOT_BLOCK).
 */
/** sched_block until the absolute time `due_us` (SCHED_NO_DUE: no limit). */
int sched_block_until(uint64_t due_us, list_node_t *list, unsigned how);

/** sched_block without a time limit: the short form, no timer touched. */
int sched_block_wait(list_node_t *list, unsigned how);

/** The active thread, which blocks: before the first thread there is none
 *  (a panic, SCHED_CANNOT_BLOCK). */
static inline __attribute__((always_inline)) thread_t *sched_block_thread(sched_state_t *sched)
{
    auto *me = const_cast<thread_t *>(sched->active);
    if (me == nullptr) {
        core_panic(PANIC_GENERAL_ERROR, SCHED_CANNOT_BLOCK);
    }
    return me;
}

/**
 * The end of a block's masked step: the caller's mask back, and then the
 * checks that blocking is sound, out of the window: the switch waits for
 * unmasked interrupts and the end of every handler, so a block with
 * interrupts masked before the call or from a handler would leave the
 * thread queued as blocked, to vanish at the next unmask. Nothing sound
 * is left to do then, and the panic comes before the switch.
 */
static inline __attribute__((always_inline)) void sched_block_end(unsigned how)
{
    const unsigned state = how >> 16;
    irq_restore(state);
    if (state != 0 || irq_is_in()) {
        core_panic(PANIC_GENERAL_ERROR, SCHED_CANNOT_BLOCK);
    }
    thread_arch_switch_unmasked();
}

/**
 * sched_block_wait in no list, without a time limit: the shortest form, in
 * line, so that the woken thread returns straight into the service (one
 * frame fewer). A thread woken just before, more important than the
 * caller, is the next choice already; the block then needs no search.
 */
static inline __attribute__((always_inline)) int sched_block_none_inline(unsigned how)
{
    sched_state_t *const sched = sched_state();
    thread_t *const me = sched_block_thread(sched);
    sched_block_active(sched, me, static_cast<thread_status_t>(how & 0xff));
    me->wait_kind = static_cast<uint8_t>(how >> 8);
    me->wait_list = nullptr;
    me->wait_result = 0;
    sched_block_end(how);
    return me->wait_result;
}

/** sched_block_none_inline out of line. */
int sched_block_none(unsigned how);

/* In line, so that the woken thread returns from sched_block_wait straight
 * into the service, one frame fewer. */
/**
 * A sleep until `due_us`: the active thread blocks in no list
 * (STATUS_SLEEPING) until then, its timeout set in a masked step of its own
 * ahead of the block. Called masked, `state` the mask from before; returns
 * unmasked once woken. With interrupts masked before, or from a handler, it
 * panics (SCHED_CANNOT_BLOCK).
 */
void sched_sleep_until(uint64_t due_us, unsigned state);

/** ktimer_arm_ahead for `delay_us` from now; returns that due time. */
uint64_t ktimer_arm_ahead_in(uint32_t delay_us);

/** sched_block for a duration `timeout` (neither KTIMER_NO_WAIT nor KTIMER_FOREVER). */
int sched_block_for(list_node_t *list, unsigned how, uint32_t timeout);

static inline __attribute__((always_inline)) int sched_block(list_node_t *list, unsigned how, uint32_t timeout)
{
    if (timeout == KTIMER_NO_WAIT) {
        irq_restore(how >> 16);
        return -EAGAIN;
    }
    /* the clock and the 64-bit sum out of line: the caller's frame, which
     * the woken thread pops, stays small */
    if (timeout != KTIMER_FOREVER) {
        return sched_block_for(list, how, timeout);
    }
    if (__builtin_constant_p(list == nullptr) && list == nullptr) {
        return sched_block_none_inline(how);
    }
    return sched_block_wait(list, how);
}

/** Timeout callback of a blocked thread's wait_timer. */
void sched_timeout_expired(void *thread);

/**
 * The first of a timed block's two masked steps (SCHED_WAIT_ENTERING): the
 * active thread `me` sets its timeout for `due_us` while still runnable, so
 * that the block's own window (sched_block_until with SCHED_NO_DUE, the
 * timer kept) need not insert it. Interrupts masked.
 */
void sched_enter_timed(thread_t *me, uint64_t due_us);

/** The entered thread `me` blocks next: its timeout now wakes it. Masked. */
static inline void sched_timed_blocks(thread_t *me)
{
    me->wait_timer.callback = sched_timeout_expired;
}

/**
 * The end of an entry that did not block: the timeout, if still set, is
 * removed; true if it expired meanwhile. Interrupts masked.
 */
bool sched_leave_timed(thread_t *me);

/**
 * Arm the kernel's alarm for `due_us` unless it comes by then already: for
 * a thread about to block until then, ahead of the block's masked window,
 * which then sets its timeout without arming (ktimer.cpp). Masks itself.
 * Should the thread not block after all, the alarm finds nothing due and
 * re-arms for the list's head. Returns `due_us`.
 */
uint64_t ktimer_arm_ahead(uint64_t due_us);

/** The timer list's locked forms (ktimer.cpp). */
void ktimer_set_locked(ktimer_t *timer, uint64_t due_us, uint32_t period_us);
/* Weak: the wake path calls it only for a thread whose timeout is set,
 * which never happens in an image without the timer list. */
bool ktimer_remove_locked(ktimer_t *timer) __attribute__((weak));

/**
 * Remove a timer that is set, without re-arming the alarm for the new head:
 * for the wake path, whose masked window then only unlinks. The alarm, left
 * armed for the removed timer, comes once by then with nothing due and
 * re-arms for the head; with the list empty it is disarmed. Weak, as above.
 */
void ktimer_cancel_locked(ktimer_t *timer) __attribute__((weak));

/**
 * Wake a blocked thread that has already left its wait list: its timeout
 * is cancelled, it gets `result` and becomes runnable (its wait_list then
 * means nothing). Interrupts masked;
 * the caller asks for the decision (sched_switch_inline) once unmasked.
 */
static inline __attribute__((always_inline)) void sched_wake(sched_state_t *sched, thread_t *thread, int result)
{
    if (thread->wait_timer.next != nullptr) {
        ktimer_cancel_locked(&thread->wait_timer);
    }
    /* always stored: the first of a wait list keeps its list's last waiter
     * in the same word (wait_last) */
    thread->wait_result = result;
    sched_make_ready(sched, thread);
}

/*
 * Wait lists: null-terminated, most important first, first come first
 * served among equals, linked through rq_entry. The first waiter keeps the
 * pid of the list's last one in wait_last (the word of its wait_result,
 * which only the waker sets), so that an insert at either end takes
 * constant time; every other waiter holds 0 (KERNEL_PID_UNDEF) there. The
 * hint is kept, not checked: it is exact or 0. Every change at the list's
 * end comes through the functions below (a waiter leaving on a timeout or
 * moved by a priority change: sched_wait_unlink). A head taken off by hand
 * (the semaphore's post, the owned mutex's unlock, the messages and the
 * mailbox: their wake paths stay short) leaves the new first with 0, "not
 * known", and the next insert at the end walks once and sets it again;
 * sched_wait_take_first keeps it. The soak test checks it after every
 * operation. A block's masked window is so constant at either end of its
 * list; its worst case is an insert between two waiters, or at the end
 * after the head was taken by hand, which walks from the head, about 13
 * cycles per waiter passed.
 */

/**
 * Insert `thread` (blocked, wait_list set) into `list` if that takes
 * constant time: into an empty list, before the first waiter, or behind the
 * last as the first waiter names it. False when the thread belongs
 * between two waiters or the last one is not known (sched_wait_insert
 * walks then). Interrupts masked.
 */
static inline __attribute__((always_inline)) bool sched_wait_insert_fast(list_node_t *list, thread_t *thread)
{
    list_node_t *const head = list->next;
    thread->rq_entry.next = head;
    if (head == nullptr) {
        thread->wait_last = thread->pid;
        list->next = &thread->rq_entry;
        return true;
    }
    thread_t *const first = container_of(head, thread_t, rq_entry);
    const uint8_t priority = thread->priority;
    if (priority < first->priority) {
        /* the new first takes the hint over */
        thread->wait_last = first->wait_last;
        first->wait_last = KERNEL_PID_UNDEF;
        list->next = &thread->rq_entry;
        return true;
    }
    const int last_pid = first->wait_last;
    if (last_pid == KERNEL_PID_UNDEF) {
        return false;
    }
    thread_t *const last = const_cast<thread_t *>(sched_threads[last_pid]);
    if (last->priority > priority) {
        return false;
    }
    thread->rq_entry.next = nullptr;
    thread->wait_last = KERNEL_PID_UNDEF;
    last->rq_entry.next = &thread->rq_entry;
    first->wait_last = thread->pid;
    return true;
}

/**
 * Take the first waiter off the non-empty list `list` (its wait_list
 * stays, its wait_result is the waker's to set); the next one becomes the
 * first and takes the hint over. Interrupts masked.
 */
static inline __attribute__((always_inline)) thread_t *sched_wait_take_first(list_node_t *list)
{
    list_node_t *const head = list->next;
    list_node_t *const rest = head->next;
    thread_t *const thread = container_of(head, thread_t, rq_entry);
    list->next = rest;
    if (rest != nullptr) {
        container_of(rest, thread_t, rq_entry)->wait_last = thread->wait_last;
    }
    return thread;
}

/**
 * Insert `thread` (blocked, wait_list set) into `list`, keeping the hint:
 * sched_wait_insert_fast, else a walk. (The ownerless mutex's list keeps
 * none: its lock inserts with thread_add_to_list, its unlock takes the head
 * by hand, and the blocks and the priority change follow it there.)
 * Interrupts masked.
 */
void sched_wait_insert(list_node_t *list, thread_t *thread);

/**
 * Take `thread` off `list`, wherever it is in it (a walk), keeping the
 * first waiter's hint; its own hint word becomes 0. Nothing happens when
 * it is not in the list. Interrupts masked.
 */
void sched_wait_unlink(list_node_t *list, thread_t *thread);

/**
 * Take the first (most important) thread off the null-terminated wait list
 * `list` and wake it with `result`. Returns it, or null for an empty list.
 * Interrupts masked.
 */
thread_t *sched_wake_first(list_node_t *list, int result);

/** The thread at the head of a null-terminated wait list, or null. */
static inline thread_t *sched_first_waiter(const list_node_t *list)
{
    return list->next ? container_of(list->next, thread_t, rq_entry) : nullptr;
}

/** Take a blocked thread off its wait list (it stays blocked). Masked. */
void sched_leave_wait_list(thread_t *thread);

} // extern "C"

#endif /* SCHED_WAIT_H */
