/*
 * Messages (msg.h). A thread's queue is its msg_queue ring over msg_array;
 * a blocked sender's message is reached through its wait_data, and its
 * wait_arg says whether it waits for a reply afterwards.
 */
#include <errno.h>

#include "irq.h"
#include "msg.h"
#include "sched_inline.h"
#include "sched_wait.h"
#include "thread.h"

namespace {

constexpr uint32_t SEND_ONLY = 0;
constexpr uint32_t SEND_THEN_REPLY = 1;

thread_t *_thread_of(kernel_pid_t pid)
{
    return pid_is_valid(pid) ? const_cast<thread_t *>(sched_threads[pid]) : nullptr;
}

unsigned _queued(const thread_t *thread)
{
    return thread->msg_queue.write_count - thread->msg_queue.read_count;
}

bool _queue_has_room(const thread_t *thread)
{
    /* mask + 1 is the size; a thread without a queue has mask all ones */
    return thread->msg_array != nullptr && _queued(thread) <= thread->msg_queue.mask;
}

void _queue_put(thread_t *thread, const msg_t *m)
{
    thread->msg_array[thread->msg_queue.write_count & thread->msg_queue.mask] = *m;
    thread->msg_queue.write_count = thread->msg_queue.write_count + 1;
}

void _queue_get(thread_t *thread, msg_t *m)
{
    *m = thread->msg_array[thread->msg_queue.read_count & thread->msg_queue.mask];
    thread->msg_queue.read_count = thread->msg_queue.read_count + 1;
}

/* Hands a message to `to` without blocking: into its receive or its queue.
 * Wakes a receiver; `sender` (null from a handler) goes on to wait for the
 * reply if it asked for one. Returns false when there was no room. */
[[gnu::always_inline]] inline bool _deliver(sched_state_t *sched, thread_t *to, const msg_t *m)
{
    if (to->status == STATUS_RECEIVE_BLOCKED) {
        *static_cast<msg_t *>(to->wait_data) = *m;
        sched_wake(sched, to, 0);
        return true;
    }
    if (_queue_has_room(to)) {
        _queue_put(to, m);
        return true;
    }
    return false;
}

/* A sender blocked on `me` gives up its message: it is woken, or goes on to
 * wait for the reply. */
void _take_from_sender(sched_state_t *sched, thread_t *sender)
{
    if (sender->wait_arg == SEND_THEN_REPLY) {
        /* still blocked, with its timeout: now for the reply */
        sender->wait_list = nullptr;
        sender->status = STATUS_REPLY_BLOCKED;
    }
    else {
        sched_wake(sched, sender, 0);
    }
}

/* msg_send_receive where the receiver does not wait in its receive, or the
 * call has a time limit: masked (`state` from before), `target` looked up. */
[[gnu::noinline]] int _send_receive(msg_t *m, msg_t *reply, thread_t *target, uint32_t timeout, unsigned state)
{
    sched_state_t *const sched = sched_state();
    if (target == nullptr) {
        irq_restore(state);
        return -ESRCH;
    }
    thread_t *me = thread_get_active();
    if (target == me) {
        irq_restore(state);
        return -EINVAL;
    }
    m->sender_pid = thread_getpid();
    /* One buffer for both ways: the receiver reads the message from it and
     * the reply overwrites it. */
    if (reply != m) {
        *reply = *m;
    }
    me->wait_data = reply;
    me->wait_arg = SEND_THEN_REPLY;
    if (timeout == KTIMER_NO_WAIT) {
        /* the reply cannot be there at once */
        irq_restore(state);
        return -EAGAIN;
    }
    if (_deliver(sched, target, reply)) {
        return sched_block(nullptr, SCHED_HOW(STATUS_REPLY_BLOCKED, SCHED_WAIT_OTHER, state), timeout);
    }
    return sched_block(&target->msg_waiters, SCHED_HOW(STATUS_SEND_BLOCKED, SCHED_WAIT_OTHER, state), timeout);
}

/* msg_receive with a message there: from the queue, or from the first
 * waiting sender. Masked (`state` from before). */
[[gnu::noinline]] int _receive_waiting(msg_t *m, unsigned state)
{
    sched_state_t *const sched = sched_state();
    thread_t *me = thread_get_active();
    list_node_t *head = me->msg_waiters.next;
    if (_queued(me) > 0) {
        _queue_get(me, m);
        /* room again: the first waiting sender's message moves in */
        if (head != nullptr) {
            me->msg_waiters.next = head->next;
            thread_t *sender = container_of(head, thread_t, rq_entry);
            _queue_put(me, static_cast<msg_t *>(sender->wait_data));
            _take_from_sender(sched, sender);
        }
    }
    else {
        me->msg_waiters.next = head->next;
        thread_t *sender = container_of(head, thread_t, rq_entry);
        *m = *static_cast<msg_t *>(sender->wait_data);
        _take_from_sender(sched, sender);
    }
    irq_restore(state);
    sched_switch_inline(sched);
    return 0;
}

} // namespace

extern "C" {

int msg_init_queue(msg_t *array, unsigned num)
{
    if (array == nullptr || num == 0 || (num & (num - 1)) != 0) {
        return -EINVAL;
    }
    const unsigned state = irq_disable();
    thread_t *me = thread_get_active();
    me->msg_array = array;
    me->msg_queue.read_count = 0;
    me->msg_queue.write_count = 0;
    me->msg_queue.mask = num - 1;
    irq_restore(state);
    return 0;
}

int msg_send(msg_t *m, kernel_pid_t to, uint32_t timeout)
{
    sched_state_t *const sched = sched_state();
    const unsigned state = irq_disable();
    thread_t *target = _thread_of(to);
    if (target == nullptr) {
        irq_restore(state);
        return -ESRCH;
    }
    const bool in_isr = irq_is_in();
    m->sender_pid = in_isr ? KERNEL_PID_ISR : thread_getpid();
    if (_deliver(sched, target, m)) {
        irq_restore(state);
        sched_switch_inline(sched);
        return 0;
    }
    thread_t *me = thread_get_active();
    if (timeout != KTIMER_NO_WAIT && !in_isr && me != nullptr) {
        me->wait_data = m;
        me->wait_arg = SEND_ONLY;
    }
    return sched_block(&target->msg_waiters, SCHED_HOW(STATUS_SEND_BLOCKED, SCHED_WAIT_OTHER, state), timeout);
}

int msg_receive(msg_t *m, uint32_t timeout)
{
    const unsigned state = irq_disable();
    thread_t *me = thread_get_active();
    if (_queued(me) == 0 && me->msg_waiters.next == nullptr) {
        /* nothing there: wait */
        me->wait_data = m;
        return sched_block(nullptr, SCHED_HOW(STATUS_RECEIVE_BLOCKED, SCHED_WAIT_OTHER, state), timeout);
    }
    return _receive_waiting(m, state);
}

int msg_send_receive(msg_t *m, msg_t *reply, kernel_pid_t to, uint32_t timeout)
{
    sched_state_t *const sched = sched_state();
    const unsigned state = irq_disable();
    thread_t *target = _thread_of(to);
    thread_t *me = thread_get_active();
    if (target != nullptr && me != nullptr && target != me && target->status == STATUS_RECEIVE_BLOCKED &&
        timeout == KTIMER_FOREVER) {
        /* The receiver waits: the message goes straight into the receive,
         * the receiver is woken and the caller waits for the reply (into
         * `reply`, by msg_reply), in one masked step. A more important
         * receiver is the next thread once woken, so the block needs no
         * search for it. */
        m->sender_pid = me->pid;
        *static_cast<msg_t *>(target->wait_data) = *m;
        me->wait_data = reply;
        me->wait_arg = SEND_THEN_REPLY;
        sched_wake(sched, target, 0);
        return sched_block_none_inline(SCHED_HOW(STATUS_REPLY_BLOCKED, SCHED_WAIT_OTHER, state));
    }
    return _send_receive(m, reply, target, timeout, state);
}

int msg_reply(msg_t *m, msg_t *reply)
{
    sched_state_t *const sched = sched_state();
    const unsigned state = irq_disable();
    thread_t *sender = _thread_of(m->sender_pid);
    if (sender == nullptr) {
        irq_restore(state);
        return -ESRCH;
    }
    if (sender->status != STATUS_REPLY_BLOCKED) {
        irq_restore(state);
        return -EINVAL;
    }
    auto *into = static_cast<msg_t *>(sender->wait_data);
    const kernel_pid_t from = irq_is_in() ? KERNEL_PID_ISR : thread_getpid();
    *into = *reply;
    into->sender_pid = from;
    sched_wake(sched, sender, 0);
    irq_restore(state);
    sched_switch_inline(sched);
    return 0;
}

unsigned msg_avail(void)
{
    return _queued(thread_get_active());
}

} // extern "C"
