/*
 * Mailbox (mbox.h). A blocked writer's message and a blocked reader's
 * buffer are their wait_data.
 */
#include <errno.h>

#include "irq.h"
#include "mbox.h"
#include "sched_inline.h"
#include "sched_wait.h"
#include "thread.h"

namespace {

unsigned _count(const mbox_t *mbox)
{
    return mbox->cib.write_count - mbox->cib.read_count;
}

void _push(mbox_t *mbox, const msg_t *m)
{
    mbox->array[mbox->cib.write_count & mbox->cib.mask] = *m;
    mbox->cib.write_count = mbox->cib.write_count + 1;
}

/* The first queued message to `m`, with interrupts masked since before
 * (`state`); a waiting writer's message moves into the room. Out of line:
 * the frame of mbox_get, which a reader woken from its block pops, then
 * holds nothing of this. */
[[gnu::noinline]] void _get_queued(mbox_t *mbox, msg_t *m, unsigned state)
{
    sched_state_t *const sched = sched_state();
    *m = mbox->array[mbox->cib.read_count & mbox->cib.mask];
    mbox->cib.read_count = mbox->cib.read_count + 1;
    /* room again: the first waiting writer's message moves in */
    list_node_t *head = mbox->writers.next;
    if (head != nullptr) {
        mbox->writers.next = head->next;
        thread_t *writer = container_of(head, thread_t, rq_entry);
        _push(mbox, static_cast<const msg_t *>(writer->wait_data));
        sched_wake(sched, writer, 0);
    }
    irq_restore(state);
    sched_switch_inline(sched);
}

} // namespace

extern "C" {

int mbox_init(mbox_t *mbox, msg_t *array, unsigned num)
{
    if (mbox == nullptr || array == nullptr || num == 0 || (num & (num - 1)) != 0) {
        return -EINVAL;
    }
    mbox->readers.next = nullptr;
    mbox->writers.next = nullptr;
    mbox->array = array;
    mbox->cib.read_count = 0;
    mbox->cib.write_count = 0;
    mbox->cib.mask = num - 1;
    mbox->magic = MBOX_MAGIC;
    return 0;
}

int mbox_put(mbox_t *mbox, const msg_t *m, uint32_t timeout)
{
    sched_state_t *const sched = sched_state();
    const unsigned state = irq_disable();
    list_node_t *head = mbox->readers.next;
    /* Only an initialised mailbox has readers waiting (the get checks its
     * mark), so the mark is checked on the way without one. */
    if (head != nullptr) {
        mbox->readers.next = head->next;
        thread_t *reader = container_of(head, thread_t, rq_entry);
        *static_cast<msg_t *>(reader->wait_data) = *m;
        sched_wake(sched, reader, 0);
        irq_restore(state);
        sched_switch_inline(sched);
        return 0;
    }
    if (mbox->magic != MBOX_MAGIC) {
        irq_restore(state);
        return -EINVAL;
    }
    if (_count(mbox) <= mbox->cib.mask) {
        _push(mbox, m);
        irq_restore(state);
        return 0;
    }
    thread_t *me = thread_get_active();
    if (timeout != KTIMER_NO_WAIT && me != nullptr && !irq_is_in()) {
        me->wait_data = const_cast<msg_t *>(m);
    }
    return sched_block(&mbox->writers, SCHED_HOW(STATUS_MBOX_BLOCKED, SCHED_WAIT_OTHER, state), timeout);
}

int mbox_get(mbox_t *mbox, msg_t *m, uint32_t timeout)
{
    const unsigned state = irq_disable();
    if (mbox->magic != MBOX_MAGIC) {
        irq_restore(state);
        return -EINVAL;
    }
    if (_count(mbox) > 0) {
        _get_queued(mbox, m, state);
        return 0;
    }
    thread_t *me = thread_get_active();
    if (me != nullptr) {
        me->wait_data = m;
    }
    return sched_block(&mbox->readers, SCHED_HOW(STATUS_MBOX_BLOCKED, SCHED_WAIT_OTHER, state), timeout);
}

unsigned mbox_avail(const mbox_t *mbox)
{
    return _count(mbox);
}

} // extern "C"
