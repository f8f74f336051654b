// Mutex: its state table, hand-over to the most important waiter, and when
// an unlock asks for a context switch.
#include <algorithm>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "fake/fake_arch.hpp"

extern "C" {
#include "mutex.h"
#include "sched.h"
#include "thread.h"
}

namespace {

// "unlocked", "locked" or "locked:<waiter>,<waiter>..." in queue order.
std::string describe(const mutex_t &mutex)
{
    if (mutex.queue.next == nullptr) {
        return "unlocked";
    }
    if (mutex.queue.next == MUTEX_LOCKED) {
        return "locked";
    }
    std::string text = "locked:";
    int guard = 0;
    for (list_node_t *node = mutex.queue.next; node != nullptr && guard < MAXTHREADS; node = node->next, ++guard) {
        if (node == MUTEX_LOCKED) {
            return text + "<MUTEX_LOCKED inside the chain>";
        }
        text += container_of(node, thread_t, rq_entry)->name;
        text += node->next ? "," : "";
    }
    return text;
}

class MutexTest : public KernelTest {
protected:
    mutex_t mutex = MUTEX_INIT;

    // A sleeping thread, woken by park().
    thread_t *waiter(int index, uint8_t priority, const char *name)
    {
        return create(index, priority, name, THREAD_CREATE_SLEEPING);
    }

    // Make `t` runnable, let it run (it must be the most important) and
    // block it on the mutex.
    void park(thread_t *t)
    {
        sched_set_status(t, STATUS_PENDING);
        ASSERT_EQ(reschedule(), t);
        fake_yield_requests = 0;
        EXPECT_TRUE(mutex_lock_internal(&mutex, true));
        EXPECT_EQ(t->status, STATUS_MUTEX_BLOCKED);
        EXPECT_EQ(fake_yield_requests, 1U) << "a blocked thread switches away at once";
        EXPECT_EQ(fake_primask, 0U);
    }

    // The thread that performs the operations under test.
    thread_t *become_active(uint8_t priority)
    {
        thread_t *caller = create(1, priority, "caller");
        EXPECT_EQ(reschedule(), caller);
        return caller;
    }
};

enum class Before { unlocked, locked, one_waiter, two_waiters };
enum class Event { try_lock, lock, unlock };

struct StateCase {
    const char *what;
    Before before;
    Event event;
    const char *after;
    bool result;              // of a lock
    const char *woken;        // thread made runnable by an unlock, or null
    bool caller_blocked;
};

class MutexStateTest : public MutexTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(MutexStateTest, FollowsTheStateTable)
{
    const StateCase &c = GetParam();
    thread_t *w1 = waiter(2, 3, "w1");
    thread_t *w2 = waiter(3, 4, "w2");
    if (c.before != Before::unlocked) {
        mutex = MUTEX_INIT_LOCKED;
    }
    if (c.before == Before::one_waiter || c.before == Before::two_waiters) {
        park(w1);
    }
    if (c.before == Before::two_waiters) {
        park(w2);
    }
    thread_t *caller = become_active(10);
    fake_yield_requests = 0;

    bool result = false;
    switch (c.event) {
    case Event::try_lock: result = mutex_lock_internal(&mutex, false); break;
    case Event::lock: result = mutex_lock_internal(&mutex, true); break;
    case Event::unlock: mutex_unlock(&mutex); break;
    }

    EXPECT_EQ(describe(mutex), c.after);
    if (c.event != Event::unlock) {
        EXPECT_EQ(result, c.result);
    }
    for (thread_t *w : {w1, w2}) {
        const bool woken = c.woken && std::string(c.woken) == w->name;
        const bool was_waiting = w == w1 ? c.before >= Before::one_waiter : c.before == Before::two_waiters;
        const thread_status_t expected =
            woken ? STATUS_PENDING : (was_waiting ? STATUS_MUTEX_BLOCKED : STATUS_SLEEPING);
        EXPECT_EQ(w->status, expected) << w->name;
    }
    EXPECT_EQ(caller->status, c.caller_blocked ? STATUS_MUTEX_BLOCKED : STATUS_RUNNING);
    EXPECT_EQ(fake_primask, 0U) << "the interrupt mask is restored";
}

INSTANTIATE_TEST_SUITE_P(
    Table, MutexStateTest,
    ::testing::Values(
        StateCase{"unlocked_lock", Before::unlocked, Event::lock, "locked", true, nullptr, false},
        StateCase{"unlocked_try_lock", Before::unlocked, Event::try_lock, "locked", true, nullptr, false},
        StateCase{"locked_try_lock", Before::locked, Event::try_lock, "locked", false, nullptr, false},
        StateCase{"waiting_try_lock", Before::one_waiter, Event::try_lock, "locked:w1", false, nullptr, false},
        StateCase{"locked_lock", Before::locked, Event::lock, "locked:caller", true, nullptr, true},
        StateCase{"waiting_lock", Before::two_waiters, Event::lock, "locked:w1,w2,caller", true, nullptr, true},
        StateCase{"locked_unlock", Before::locked, Event::unlock, "unlocked", false, nullptr, false},
        StateCase{"one_waiter_unlock", Before::one_waiter, Event::unlock, "locked", false, "w1", false},
        StateCase{"two_waiters_unlock", Before::two_waiters, Event::unlock, "locked:w2", false, "w1", false},
        StateCase{"unlocked_unlock", Before::unlocked, Event::unlock, "unlocked", false, nullptr, false}),
    [](const ::testing::TestParamInfo<StateCase> &info) { return std::string(info.param.what); });

TEST_F(MutexTest, WakesByPriorityThenArrival)
{
    mutex = MUTEX_INIT_LOCKED;
    thread_t *p5 = waiter(2, 5, "p5");
    thread_t *p3a = waiter(3, 3, "p3a");
    thread_t *p3b = waiter(4, 3, "p3b");
    // Each arrival must be the most important runnable thread when it locks.
    park(p5);
    park(p3a);
    park(p3b);
    EXPECT_EQ(describe(mutex), "locked:p3a,p3b,p5");

    become_active(10);
    std::vector<std::string> woken;
    for (int i = 0; i < 3; ++i) {
        mutex_unlock(&mutex);
        for (thread_t *t : {p5, p3a, p3b}) {
            if (t->status == STATUS_PENDING && std::find(woken.begin(), woken.end(), t->name) == woken.end()) {
                woken.push_back(t->name);
            }
        }
    }
    EXPECT_EQ(woken, (std::vector<std::string>{"p3a", "p3b", "p5"}));
    EXPECT_EQ(describe(mutex), "locked") << "the last woken thread holds it";
}

// Who is woken, from where, and what the unlock then asks for.
TEST_F(MutexTest, UnlockSwitchesOnlyForAMoreImportantThread)
{
    struct Case {
        uint8_t waiter_priority;
        bool in_isr;
        unsigned expect_yields;
        unsigned expect_request;
    };
    const Case cases[] = {
        {3, false, 1, 0},  // more important, from a thread: at once
        {6, false, 0, 0},  // equally important
        {9, false, 0, 0},  // less important
        {3, true, 0, 1},   // from a handler: at the handler's end
        {6, true, 0, 0},
    };
    for (const Case &c : cases) {
        SetUp();
        mutex = MUTEX_INIT_LOCKED;
        thread_t *w = waiter(2, c.waiter_priority, "w");
        park(w);
        // The unlocking thread runs at priority 6; a less important waiter
        // must have blocked before it became runnable.
        become_active(6);

        fake_yield_requests = 0;
        fake_in_isr = c.in_isr;
        mutex_unlock(&mutex);
        fake_in_isr = false;

        EXPECT_EQ(w->status, STATUS_PENDING);
        EXPECT_EQ(fake_yield_requests, c.expect_yields) << "waiter priority " << int(c.waiter_priority);
        EXPECT_EQ(sched_context_switch_request, c.expect_request) << "waiter priority " << int(c.waiter_priority);
    }
}

TEST_F(MutexTest, HandlerUnlockHandsOverAndLeavesItLocked)
{
    mutex = MUTEX_INIT_LOCKED;
    thread_t *w = waiter(2, 7, "main");
    park(w);

    // The CPU idles (no runnable thread) until the handler unlocks.
    fake.on_idle = [&] {
        fake_in_isr = true;
        mutex_unlock(&mutex);
        cortexm_isr_end();
        fake_in_isr = false;
    };
    EXPECT_EQ(reschedule(), w);
    EXPECT_EQ(describe(mutex), "locked");
    EXPECT_EQ(w->status, STATUS_RUNNING);
}

TEST_F(MutexTest, OperationsKeepAMaskedCallerMasked)
{
    become_active(5);
    fake_primask = 1;
    EXPECT_TRUE(mutex_lock_internal(&mutex, false));
    EXPECT_FALSE(mutex_lock_internal(&mutex, false));
    mutex_unlock(&mutex);
    mutex_unlock(&mutex);
    EXPECT_EQ(fake_primask, 1U);
}

// Where no switch can park the thread, a lock that would block panics and
// leaves the thread running and the mutex as it was.
TEST_F(MutexTest, BlockingWhereNoThreadCanWaitPanics)
{
    struct Case {
        unsigned primask;
        bool in_isr;
    };
    const Case cases[] = {{1, false}, {0, true}, {1, true}};
    for (const Case &c : cases) {
        SetUp();
        mutex = MUTEX_INIT_LOCKED;
        thread_t *me = become_active(5);
        fake_primask = c.primask;
        fake_in_isr = c.in_isr;
        try {
            mutex_lock_internal(&mutex, true);
            ADD_FAILURE() << "no panic with primask " << c.primask << ", in_isr " << c.in_isr;
        }
        catch (const KernelPanic &panic) {
            EXPECT_EQ(panic.message, MUTEX_LOCK_CANNOT_BLOCK);
        }
        EXPECT_EQ(me->status, STATUS_RUNNING) << "primask " << c.primask << ", in_isr " << c.in_isr;
        EXPECT_EQ(describe(mutex), "locked");
        EXPECT_EQ(runqueue_bitcache, 1U << 5);

        // Unlock and the non-blocking lock still work there.
        EXPECT_FALSE(mutex_lock_internal(&mutex, false));
        mutex_unlock(&mutex);
        EXPECT_EQ(describe(mutex), "unlocked");
        EXPECT_TRUE(mutex_lock_internal(&mutex, false));
        fake_in_isr = false;
    }
}

TEST_F(MutexTest, BlockingBeforeTheFirstThreadIsAnAssertion)
{
    mutex = MUTEX_INIT_LOCKED;
    ASSERT_EQ(sched_active_thread, nullptr);
    EXPECT_FALSE(mutex_lock_internal(&mutex, false));
    EXPECT_THROW(mutex_lock_internal(&mutex, true), AssertionFailed);
}

} // namespace
