/*
 * Software timers: one list sorted by due time, behind a sentinel node, and
 * the one hardware alarm armed for its first entry only.
 */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "irq.h"
#include "ktimer.h"
#include "ktimer_arch.h"
#include "sched_wait.h"

namespace {

/* The list and the alarm's due time side by side, for one base address in
 * the handler. */
struct timers_t {
    /* The sentinel: its next is the first timer, its prev the last; an
     * empty list points to itself. Its due time ends every walk. */
    ktimer_t list;
    /* The due time the alarm was last armed for: its interrupt comes then
     * or earlier (UINT64_MAX: disarmed). A thread about to block arms it
     * ahead for its timeout (ktimer_arm_ahead), so that the masked window
     * of the block need not. */
    uint64_t armed;
};
constinit timers_t _timers = {{&_timers.list, &_timers.list, UINT64_MAX, 0, nullptr, nullptr}, UINT64_MAX};
constexpr ktimer_t &_list = _timers.list;
constexpr uint64_t &_armed = _timers.armed;
bool _started;

void _start()
{
    if (!_started) {
        _started = true;
        ktimer_arch_init();
    }
}

/* `now`: the counter, read just before. */
void _arm_head(uint64_t now)
{
    const ktimer_t *first = _list.next;
    if (first == &_list) {
        ktimer_arch_disarm();
    }
    else {
        ktimer_arch_arm(first->due, now);
    }
    _armed = first->due;
}

void _unlink(ktimer_t *timer)
{
    timer->prev->next = timer->next;
    timer->next->prev = timer->prev;
    timer->next = nullptr;
    timer->prev = nullptr;
}

/* Behind every timer due at the same time or earlier: equal due times
 * expire in the order they were set. The walk starts at the latest timer,
 * since a new one is mostly due after those set before it (timeouts of the
 * same length): then it takes one step. */
void _insert(ktimer_t *timer)
{
    ktimer_t *at = _list.prev;
    while (at != &_list && at->due > timer->due) {
        at = at->prev;
    }
    timer->prev = at;
    timer->next = at->next;
    at->next->prev = timer;
    at->next = timer;
}

/* The first timer, periodic and expiring: its next due time, and its
 * place for it. Mostly it stays the first (the others due later). Out of
 * line: the handler's own frame stays small. Returns `first`. */
[[gnu::noinline]] ktimer_t *_repeat(ktimer_t *first)
{
    const uint64_t due = first->due + first->period;
    first->due = due;
    if (first->next->due <= due) {
        _unlink(first);
        _insert(first);
    }
    return first;
}

/* ktimer_arm_ahead for `base_us` + `delay_us`, handing that due time back:
 * a sleep then keeps nothing of its own across the call, and its frame,
 * which the woken thread pops, stays small. */
uint64_t _arm_ahead(uint64_t base_us, uint32_t delay_us)
{
    const uint64_t due_us = base_us + delay_us;
    const unsigned state = irq_disable();
    if (due_us < _armed) {
        _start();
        ktimer_arch_arm(due_us, ktimer_arch_now());
        _armed = due_us;
    }
    irq_restore(state);
    return due_us;
}



} // namespace

extern "C" {

volatile uint32_t ktimer_interrupts;

uint64_t ktimer_now_us(void)
{
    if (!_started) {
        const unsigned state = irq_disable();
        _start();
        irq_restore(state);
    }
    return ktimer_arch_now();
}

void ktimer_init(ktimer_t *timer, ktimer_cb_t callback, void *arg)
{
    timer->next = nullptr;
    timer->prev = nullptr;
    timer->due = 0;
    timer->period = 0;
    timer->callback = callback;
    timer->arg = arg;
}

void ktimer_set_locked(ktimer_t *timer, uint64_t due_us, uint32_t period_us)
{
    _start();
    const bool was_first = _list.next == timer;
    if (timer->next != nullptr) {
        _unlink(timer);
    }
    timer->due = due_us;
    timer->period = period_us;
    _insert(timer);
    if (was_first || (_list.next == timer && _armed > due_us)) {
        _arm_head(ktimer_arch_now());
    }
}

/* The same `delay_us` from now: the sleep keeps nothing across the clock's
 * read either. */
uint64_t ktimer_arm_ahead_in(uint32_t delay_us)
{
    return _arm_ahead(ktimer_now_us(), delay_us);
}

uint64_t ktimer_arm_ahead(uint64_t due_us)
{
    return _arm_ahead(due_us, 0);
}

bool ktimer_remove_locked(ktimer_t *timer)
{
    if (timer->next == nullptr) {
        return false;
    }
    const bool was_first = _list.next == timer;
    _unlink(timer);
    if (was_first) {
        _arm_head(ktimer_arch_now());
    }
    return true;
}

void ktimer_cancel_locked(ktimer_t *timer)
{
    const bool was_first = _list.next == timer;
    _unlink(timer);
    if (was_first && _list.next == &_list) {
        /* nothing left: no alarm */
        ktimer_arch_disarm();
        _armed = UINT64_MAX;
    }
    /* else the alarm stays armed for the removed head, which was due no
     * later than the new one: it comes, finds nothing due and re-arms for
     * the head (ktimer_isr) */
}

int ktimer_set_at(ktimer_t *timer, uint64_t due_us, uint32_t period_us)
{
    if (timer == nullptr || timer->callback == nullptr) {
        return -EINVAL;
    }
    const unsigned state = irq_disable();
    ktimer_set_locked(timer, due_us, period_us);
    irq_restore(state);
    return 0;
}

int ktimer_set(ktimer_t *timer, uint32_t delay_us, uint32_t period_us)
{
    if (timer == nullptr || timer->callback == nullptr) {
        return -EINVAL;
    }
    const unsigned state = irq_disable();
    ktimer_set_locked(timer, ktimer_now_us() + delay_us, period_us);
    irq_restore(state);
    return 0;
}

bool ktimer_remove(ktimer_t *timer)
{
    const unsigned state = irq_disable();
    const bool was_set = ktimer_remove_locked(timer);
    irq_restore(state);
    return was_set;
}

void ktimer_isr(void)
{
    ktimer_isr_at(ktimer_arch_now());
}

void ktimer_isr_at(uint64_t now)
{
    /* No masking here: every device interrupt has the one priority, so no
     * other handler runs meanwhile, and threads touch the list masked.
     * The clock is read once, by the caller: what comes due while the
     * callbacks run is left to the alarm, which the re-arming below forces
     * at once for a due time that has passed (ktimer_arch_arm checks the
     * counter after writing the alarm). */
    ktimer_interrupts = ktimer_interrupts + 1;
    /* the list's address in a register throughout, where the compiler
     * would load it again after every callback */
    timers_t *timers = &_timers;
    __asm__("" : "+l"(timers));
    ktimer_t *const list = &timers->list;
    ktimer_t *first;
    /* the sentinel's due time, the largest, ends the walk */
    while ((first = list->next)->due <= now) {
        ktimer_t *next = first->next;
        if (first->period == 0) {
            /* _unlink, but prev stays: nothing reads it while the timer
             * is not set */
            list->next = next;
            next->prev = list;
            first->next = nullptr;
        }
        else if (next == list) {
            /* alone in the list: it stays the first (the sum on the
             * words, which spares the compiler a widened period) */
            const uint32_t low = static_cast<uint32_t>(first->due) + first->period;
            const uint32_t high = static_cast<uint32_t>(first->due >> 32) + (low < first->period ? 1U : 0U);
            first->due = (static_cast<uint64_t>(high) << 32) | low;
        }
        else {
            /* handed back: `first` then needs no register kept across the
             * call, and the handler's frame stays small */
            first = _repeat(first);
        }
        /* it may set or remove any timer, itself included */
        first->callback(first->arg);
    }
    /* With the list empty nothing is left to disarm: an alarm that matched
     * has disarmed itself, and a forced interrupt disarms it before it
     * comes (ktimer_arch.h). */
    const uint64_t due = first->due; /* the sentinel's: UINT64_MAX */
    timers->armed = due;
    if (first != list) {
        ktimer_arch_arm(due, now);
    }
}

} // extern "C"
