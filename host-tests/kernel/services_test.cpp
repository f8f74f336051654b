// The queue logic of the blocking services: mailbox and message rings past
// the wrap of their counters, semaphore counts, and the waiters' order and
// hand-over, with the scheduling decisions taken by the test (a blocking
// call returns at once on the host; the thread stays queued).
#include <cerrno>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "fake/fake_arch.hpp"
#include "fake/fake_ktimer_arch.hpp"

extern "C" {
#include "mbox.h"
#include "msg.h"
#include "pmutex.h"
#include "sema.h"
#include "thread.h"
#include "thread_flags.h"
#include "ktimer.h"
// Plays short schedules against the kernel's blocking services: a case creates threads, makes one
// active with run(), calls a service in its name, then reads status, wait list, priority and
// counters directly. The services act on the active thread, so run() must come before a call made
// for another thread, and the previous one must by then be blocked, asleep or less important.
// Timed cases also set the fake alarm's time before the call and deliver the expiry through
// alarm_at(), either afterwards or from the unmask hook in the middle of the call.
void ktimer_isr(void);
}

namespace {

// Joins the names in list order, so one-letter thread names make the queue readable as a word; an
// empty list gives "". The head is a bare node outside any thread, hence the start at its next.
std::string waiters_of(const list_node_t &list)
{
    std::string names;
    for (const list_node_t *at = list.next; at != nullptr; at = at->next) {
        names += container_of(at, thread_t, rq_entry)->name;
    }
    return names;
}

class ServicesTest : public KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        // The alarm is global, so a time left by an earlier test would otherwise carry over.
        fake_alarm = FakeAlarm{};
    }

    // Makes `t` the active thread, as the context switch would.
    void run(thread_t *t)
    {
        for (;;) {
            // One decision settles it, since both failure macros leave the function: the wanted
            // thread must already be the scheduler's choice.
            thread_t *next = reschedule();
            if (next == t) {
                return;
            }
            ASSERT_NE(next, nullptr);
            // not the one wanted: let it wait elsewhere
            FAIL() << "expected " << t->name << " to run, got " << next->name;
        }
    }
};

TEST_F(ServicesTest, MailboxKeepsOrderPastTheWrapOfItsCounters)
{
    msg_t mem[4];
    mbox_t box;
    ASSERT_EQ(mbox_init(&box, mem, 4), 0);
    // Equal counts leave the box empty, two steps short of the wrap to 0, so the four puts and the
    // four gets each cross it halfway.
    box.cib.read_count = box.cib.write_count = UINT32_MAX - 1;
    msg_t m{};
    for (uint32_t v = 0; v < 4; v++) {
        m.content.value = v;
        ASSERT_EQ(mbox_put(&box, &m, KTIMER_NO_WAIT), 0) << v;
    }
    EXPECT_EQ(mbox_put(&box, &m, KTIMER_NO_WAIT), -EAGAIN) << "full";
    EXPECT_EQ(mbox_avail(&box), 4U);
    for (uint32_t v = 0; v < 4; v++) {
        ASSERT_EQ(mbox_get(&box, &m, KTIMER_NO_WAIT), 0);
        EXPECT_EQ(m.content.value, v);
    }
    EXPECT_EQ(mbox_get(&box, &m, KTIMER_NO_WAIT), -EAGAIN) << "empty";
    // A size must divide 2^32 for slots to stay in sequence over the wrap. With 3, counts
    // 4294967295 and 0 would both fall on slot 0.
    EXPECT_EQ(mbox_init(&box, mem, 3), -EINVAL);
}

TEST_F(ServicesTest, MessageQueueKeepsOrderAndRefusesWhenFull)
{
    thread_t *me = create(1, 5, "m");
    // The queue is set up for the active thread, as no thread is passed, so this has to come
    // first.
    run(me);
    msg_t queue[2];
    EXPECT_EQ(msg_init_queue(queue, 3), -EINVAL);
    ASSERT_EQ(msg_init_queue(queue, 2), 0);
    // One step short of the wrap: the second message is counted beyond it.
    me->msg_queue.read_count = me->msg_queue.write_count = UINT32_MAX;
    msg_t m{};
    for (uint16_t type = 1; type <= 2; type++) {
        m.type = type;
        ASSERT_EQ(msg_send(&m, me->pid, KTIMER_NO_WAIT), 0);
    }
    EXPECT_EQ(msg_send(&m, me->pid, KTIMER_NO_WAIT), -EAGAIN);
    EXPECT_EQ(msg_avail(), 2U);
    for (uint16_t type = 1; type <= 2; type++) {
        ASSERT_EQ(msg_receive(&m, KTIMER_NO_WAIT), 0);
        EXPECT_EQ(m.type, type);
        EXPECT_EQ(m.sender_pid, me->pid);
    }
    // Ids just outside both ends of the valid range.
    EXPECT_EQ(msg_send(&m, 0, KTIMER_NO_WAIT), -ESRCH);
    EXPECT_EQ(msg_send(&m, KERNEL_PID_LAST + 1, KTIMER_NO_WAIT), -ESRCH);
}

TEST_F(ServicesTest, SemaphoreWaitersQueueByPriorityAndPostsHandTheUnitOver)
{
    sema_t sema = SEMA_INIT(0, 2);
    thread_t *a = create(1, 5, "a");
    thread_t *b = create(2, 3, "b");
    thread_t *c = create(3, 3, "c");
    thread_t *poster = create(4, 9, "p");
    // Lower numbers are more important, and b was created before c, so each thread is the
    // scheduler's choice once the one before it has blocked.
    for (thread_t *t : {b, c, a}) {
        run(t);
        sema_wait(&sema, KTIMER_FOREVER);
        EXPECT_EQ(t->status, STATUS_MUTEX_BLOCKED);
    }
    EXPECT_EQ(waiters_of(sema.waiters), "bca");
    run(poster);
    // Each post removes the head: "bca" becomes "ca", then "a", then empty. The poster stays
    // active throughout because no new decision is requested between posts.
    for (const char *expected : {"ca", "a", ""}) {
        ASSERT_EQ(sema_post(&sema), 0);
        EXPECT_EQ(waiters_of(sema.waiters), expected);
        EXPECT_EQ(sema_count(&sema), 0U) << "handed over, not counted";
    }
    EXPECT_EQ(a->status, STATUS_PENDING);
    // With nobody waiting, posts now raise the count to 1 and 2; the third would pass the limit of
    // 2 and leaves the count alone.
    EXPECT_EQ(sema_post(&sema), 0);
    EXPECT_EQ(sema_post(&sema), 0);
    EXPECT_EQ(sema_post(&sema), -EOVERFLOW);
    EXPECT_EQ(sema_count(&sema), 2U);
    // A zeroed semaphore has a limit of 0 and is reported as invalid, not as overflowing.
    sema_t zero{};
    EXPECT_EQ(sema_post(&zero), -EINVAL);
    EXPECT_EQ(sema_init(&zero, 3, 2), -EINVAL);
}

TEST_F(ServicesTest, FlagsWakeTheWaiterOnlyWhenItsWaitIsMetAndItTakesThoseBits)
{
    thread_t *w = create(1, 5, "w");
    thread_t *setter = create(2, 9, "s");
    run(w);
    thread_flags_wait_all(0x3, KTIMER_FOREVER);
    ASSERT_EQ(w->status, STATUS_FLAG_BLOCKED_ALL);
    run(setter);
    // 0x11 & 0x3 is 0x1, short of the full mask. After the next set, 0x13 & 0x3 is 0x3: the wait
    // is met, and taking those bits leaves 0x10.
    thread_flags_set(w->pid, 0x1 | 0x10);
    EXPECT_EQ(w->status, STATUS_FLAG_BLOCKED_ALL) << "half of its mask";
    thread_flags_set(w->pid, 0x2);
    EXPECT_EQ(w->status, STATUS_PENDING);
    EXPECT_EQ(w->wait_result, 0x3);
    EXPECT_EQ(w->flags, 0x10) << "the bit it did not wait for stays";
}

TEST_F(ServicesTest, OwnedMutexLendsItsWaitersPriorityThroughAChainAndTakesItBack)
{
    pmutex_t m1 = PMUTEX_INIT;
    pmutex_t m2 = PMUTEX_INIT;
    thread_t *low = create(1, 10, "l");
    thread_t *mid = create(2, 8, "m");
    thread_t *high = create(3, 3, "h");
    // The more important threads must sleep first, or low would never be chosen and could not take
    // m1 uncontended.
    run(high);
    sched_set_status(high, STATUS_SLEEPING); // out of the way
    run(mid);
    sched_set_status(mid, STATUS_SLEEPING);
    run(low);
    ASSERT_EQ(pmutex_lock(&m1, KTIMER_FOREVER), 0);
    sched_set_status(mid, STATUS_PENDING);
    run(mid);
    ASSERT_EQ(pmutex_lock(&m2, KTIMER_FOREVER), 0);
    pmutex_lock(&m1, KTIMER_FOREVER); // blocks
    EXPECT_EQ(low->priority, 8);
    sched_set_status(high, STATUS_PENDING);
    run(high);
    // high lends 3 to mid, which is itself blocked on m1, so the loan has to travel on to that
    // mutex's owner, low.
    pmutex_lock(&m2, KTIMER_FOREVER); // blocks
    EXPECT_EQ(mid->priority, 3);
    EXPECT_EQ(low->priority, 3) << "through the chain";
    run(low);
    EXPECT_EQ(pmutex_unlock(&m2), -EPERM) << "not its own";
    // Unlocking ends low's loan and makes mid, the waiter, the owner at once.
    ASSERT_EQ(pmutex_unlock(&m1), 0);
    EXPECT_EQ(low->priority, 10) << "given back";
    EXPECT_EQ(m1.owner, mid);
    EXPECT_EQ(mid->priority, 3) << "mid still holds m2, which high waits for";
}

// The kernel alarm's handler at `now`, as the interrupt would run it.
void alarm_at(uint64_t now)
{
    fake_in_isr = true;
    fake_alarm.reach(now);
    ktimer_isr();
    fake_in_isr = false;
}

// At the unmasking that ends a timed entry's first step (earlier ones wait
// for it): the alarm, with the entry's timeout due.
void expire_after_entry()
{
    const thread_t *me = thread_get_active();
    if (me->wait_kind != THREAD_WAIT_ENTERING) {
        // The hook fires once per arming, so it re-arms itself until the active thread is entering
        // its timed wait. After that it stays null, which is how the test knows this point was
        // reached.
        fake_on_unmask = expire_after_entry;
        return;
    }
    EXPECT_NE(me->wait_timer.next, nullptr) << "the timeout set ahead, the thread runnable";
    EXPECT_GE(me->status, STATUS_ON_RUNQUEUE);
    // Matches the caller's start at 1000 plus its timeout of 100.
    alarm_at(1100);
}

TEST_F(ServicesTest, TimedOwnedLockSetsItsTimeoutAheadOfTheBlock)
{
    pmutex_t m = PMUTEX_INIT;
    thread_t *low = create(1, 10, "l");
    thread_t *high = create(2, 3, "h");
    run(high);
    sched_set_status(high, STATUS_SLEEPING);
    run(low);
    ASSERT_EQ(pmutex_lock(&m, KTIMER_FOREVER), 0);
    sched_set_status(high, STATUS_PENDING);
    run(high);

    // the timeout expires between the two masked steps: no block
    fake_alarm.now = 1000;
    fake_on_unmask = expire_after_entry;
    // This call really returns its result, because the expiry was seen before the thread blocked.
    EXPECT_EQ(pmutex_lock(&m, 100), -ETIMEDOUT);
    EXPECT_EQ(fake_on_unmask, nullptr) << "the timed entry came and the alarm ran after it";
    EXPECT_GE(high->status, STATUS_ON_RUNQUEUE) << "did not block";
    EXPECT_EQ(high->wait_timer.next, nullptr);
    EXPECT_EQ(m.waiters.next, nullptr);
    EXPECT_EQ(low->priority, 10) << "nothing lent";

    // undisturbed: the block keeps the timer, which then wakes it
    fake_alarm.now = 2000;
    // Due at 2000 + 100 = 2100, so the alarm at 2099 must change nothing.
    pmutex_lock(&m, 100); // blocks
    EXPECT_EQ(high->status, STATUS_MUTEX_BLOCKED);
    EXPECT_NE(high->wait_timer.next, nullptr);
    EXPECT_EQ(low->priority, 3);
    alarm_at(2099);
    EXPECT_EQ(high->status, STATUS_MUTEX_BLOCKED) << "not yet due";
    alarm_at(2100);
    EXPECT_GE(high->status, STATUS_ON_RUNQUEUE);
    // The result is read from the thread, as the host call had already returned when it blocked.
    EXPECT_EQ(high->wait_result, -ETIMEDOUT);
    EXPECT_EQ(m.waiters.next, nullptr);
    EXPECT_EQ(low->priority, 10) << "given back on the timeout";
    // A timeout removes the waiter without passing on the mutex.
    EXPECT_EQ(m.owner, low);
}

} // namespace
