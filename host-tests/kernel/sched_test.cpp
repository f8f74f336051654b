// Scheduler: run queues and their bit cache, the choice of the next thread,
// preemption decisions, the stack check at a switch and the end of a thread.
#include <cctype>
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include "fake/fake_arch.hpp"

extern "C" {
#include "sched.h"
#include "thread.h"
}

namespace {

using SchedTest = KernelTest;

// The threads of run queue `priority`, first to last.
std::vector<thread_t *> queue_of(unsigned priority)
{
    std::vector<thread_t *> threads;
    // The queue head points at the last entry and the ring closes from there to the first. With a
    // and b queued, next is b and b's next is a, so the walk below collects a, then b, and stops.
    clist_node_t *last = sched_runqueues[priority].next;
    if (last == nullptr) {
        return threads;
    }
    clist_node_t *node = last;
    do {
        node = node->next;
        threads.push_back(container_of(node, thread_t, rq_entry));
    } while (node != last && threads.size() <= MAXTHREADS);
    return threads;
}

TEST_F(SchedTest, RunQueuesAppendAtTailAndPopTheHead)
{
    thread_t *a = create(1, 5);
    thread_t *b = create(2, 5);
    thread_t *c = create(3, 3);

    EXPECT_EQ(queue_of(5), (std::vector<thread_t *>{a, b}));
    EXPECT_EQ(queue_of(3), (std::vector<thread_t *>{c}));
    EXPECT_EQ(runqueue_bitcache, (1U << 5) | (1U << 3));

    // The lower number is the more important, so c at 3 wins although it was created last.
    EXPECT_EQ(reschedule(), c);
    EXPECT_EQ(c->status, STATUS_RUNNING);

    // The active thread leaves its queue: the head is popped, the bit of an
    // emptied queue cleared.
    sched_set_status(c, STATUS_MUTEX_BLOCKED);
    EXPECT_TRUE(queue_of(3).empty());
    EXPECT_EQ(runqueue_bitcache, 1U << 5);

    EXPECT_EQ(reschedule(), a);
    sched_set_status(a, STATUS_MUTEX_BLOCKED);
    EXPECT_EQ(queue_of(5), (std::vector<thread_t *>{b}));
    // Bit 5 stays set because b is still queued; clearing it with the first pop would hide b from
    // the scheduler.
    EXPECT_EQ(runqueue_bitcache, 1U << 5);
    EXPECT_EQ(reschedule(), b);
}

TEST_F(SchedTest, StatusChangeWithinTheQueuedStatesKeepsThePlace)
{
    thread_t *a = create(1, 5);
    thread_t *b = create(2, 5);
    EXPECT_EQ(reschedule(), a);

    sched_set_status(a, STATUS_PENDING);
    EXPECT_EQ(a->status, STATUS_PENDING);
    // Running and pending threads both stay in the run queue, so this change must not append a
    // again; a requeue would give b, a.
    EXPECT_EQ(queue_of(5), (std::vector<thread_t *>{a, b}));
}

TEST_F(SchedTest, EqualPrioritiesRunFirstComeFirstServed)
{
    thread_t *a = create(1, 6);
    thread_t *b = create(2, 6);

    EXPECT_EQ(reschedule(), a);
    // No rotation: the head keeps the CPU while it is runnable.
    EXPECT_EQ(reschedule(), a);
    EXPECT_EQ(b->status, STATUS_PENDING);

    // Blocking and becoming runnable again puts it behind the other.
    sched_set_status(a, STATUS_MUTEX_BLOCKED);
    // Blocking popped a and this appends it at the tail, so the queue is now b, a.
    sched_set_status(a, STATUS_PENDING);
    EXPECT_EQ(reschedule(), b);
    EXPECT_EQ(a->status, STATUS_PENDING);
    EXPECT_EQ(sched_active_thread, b);
    EXPECT_EQ(sched_active_pid, b->pid);
}

TEST_F(SchedTest, PreemptedThreadKeepsItsPlaceAtTheHead)
{
    thread_t *a = create(1, 5);
    thread_t *b = create(2, 5);
    EXPECT_EQ(reschedule(), a);

    thread_t *urgent = create(3, 2);
    // Preemption changes only a's status. It stays at the head of queue 5, which is why it, and
    // not b, resumes once the urgent thread blocks.
    EXPECT_EQ(reschedule(), urgent);
    EXPECT_EQ(a->status, STATUS_PENDING);

    sched_set_status(urgent, STATUS_MUTEX_BLOCKED);
    EXPECT_EQ(reschedule(), a);
    EXPECT_EQ(b->status, STATUS_PENDING);
}

TEST_F(SchedTest, RunClearsTheSwitchRequest)
{
    thread_t *a = create(1, 5);
    sched_context_switch_request = 1;
    EXPECT_EQ(reschedule(), a);
    EXPECT_EQ(sched_context_switch_request, 0U);
}

// sched_switch: when does a newly runnable thread of priority other_prio
// call for a decision, and how. The thread is made runnable first, as every
// caller does: the decision follows the scheduler's next-thread choice.
struct SwitchCase {
    const char *what;
    bool active_exists;
    // Used only when active_exists is true; the cases without an active thread just fill it in.
    thread_status_t active_status;
    // Compared with the active thread's priority, which is 5 in every case that has one.
    uint16_t other_prio;
    bool in_isr;
    unsigned expect_yields;
    unsigned expect_request;
};

class SchedSwitchTest : public KernelTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SchedSwitchTest, DecidesOnPreemption)
{
    const SwitchCase &c = GetParam();
    if (c.active_exists) {
        thread_t *active = create(1, 5);
        ASSERT_EQ(reschedule(), active);
        if (c.active_status != STATUS_RUNNING) {
            sched_set_status(active, c.active_status);
        }
    }
    create(2, static_cast<uint8_t>(c.other_prio));
    fake_in_isr = c.in_isr;

    sched_switch(c.other_prio);

    EXPECT_EQ(fake_yield_requests, c.expect_yields);
    EXPECT_EQ(sched_context_switch_request, c.expect_request);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SchedSwitchTest,
    ::testing::Values(
        SwitchCase{"more important, from a thread", true, STATUS_RUNNING, 4, false, 1, 0},
        SwitchCase{"more important, from a handler", true, STATUS_RUNNING, 4, true, 0, 1},
        SwitchCase{"equally important", true, STATUS_RUNNING, 5, false, 0, 0},
        SwitchCase{"equally important, from a handler", true, STATUS_RUNNING, 5, true, 0, 0},
        SwitchCase{"less important", true, STATUS_RUNNING, 9, false, 0, 0},
        SwitchCase{"less important, active blocked", true, STATUS_MUTEX_BLOCKED, 9, false, 1, 0},
        SwitchCase{"less important, active blocked, handler", true, STATUS_MUTEX_BLOCKED, 9, true, 0, 1},
        SwitchCase{"no active thread", false, STATUS_STOPPED, 9, false, 1, 0},
        SwitchCase{"no active thread, from a handler", false, STATUS_STOPPED, 9, true, 0, 1}),
    [](const ::testing::TestParamInfo<SwitchCase> &info) {
        // Test names may hold only letters, digits and underscores and must be unique, so "less
        // important, active blocked" becomes "less_important__active_blocked". Two cases that
        // differ only in punctuation would collide.
        std::string name = info.param.what;
        for (char &ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

TEST_F(SchedTest, IdlesUntilAHandlerMakesAThreadRunnable)
{
    thread_t *a = create(1, 5);
    // Created asleep, b is in no run queue, so nothing is runnable once a blocks.
    thread_t *b = create(2, 6, "b", THREAD_CREATE_SLEEPING);
    EXPECT_EQ(reschedule(), a);
    sched_set_status(a, STATUS_MUTEX_BLOCKED);

    fake.on_idle = [&] {
        // The counter is raised before the hook is called, so the third call sees 3. The first two
        // return with nothing runnable, and the scheduler must idle again instead of picking a
        // thread.
        if (fake.idle_steps == 3) {
            sched_set_status(b, STATUS_PENDING);
        }
    };
    EXPECT_EQ(reschedule(), b);
    EXPECT_EQ(fake.idle_steps, 3U);
    EXPECT_EQ(sched_active_thread, b);
}

TEST_F(SchedTest, SameThreadAfterIdleIsNoSwitch)
{
    thread_t *a = create(1, 5);
    EXPECT_EQ(reschedule(), a);
    sched_set_status(a, STATUS_MUTEX_BLOCKED);

    fake.on_idle = [&] { sched_set_status(a, STATUS_PENDING); };
    EXPECT_EQ(reschedule(), a);
    EXPECT_EQ(a->status, STATUS_RUNNING);
    EXPECT_EQ(sched_active_thread, a);
}

// The stack check runs when a thread loses the CPU: at a switch to another
// thread, and when the CPU goes idle after it.
TEST_F(SchedTest, OverwrittenMarkerPanicsWhenTheThreadLosesTheCpu)
{
    enum class Loss { preempted, blocked_and_idle };
    for (Loss loss : {Loss::preempted, Loss::blocked_and_idle}) {
        // The panic leaves the scheduler by exception in the middle of a decision, so the second
        // pass needs a fresh kernel. It also makes the new thread pid 1 again, as the expected
        // message requires.
        SetUp();
        thread_t *a = create(1, 7);
        ASSERT_EQ(reschedule(), a);
        // Overwrites just the lowest word of the stack, the one the check looks at.
        std::memset(a->stack_start, 0xA5, sizeof(uintptr_t));

        // As long as it keeps the CPU nothing is checked.
        EXPECT_EQ(reschedule(), a);

        if (loss == Loss::preempted) {
            create(2, 3);
        }
        else {
            // No idle hook is set here, so the check has to come before idling: otherwise
            // std::logic_error would escape instead of the expected panic.
            sched_set_status(a, STATUS_MUTEX_BLOCKED);
        }
        testing::internal::CaptureStdout();
        try {
            reschedule();
            ADD_FAILURE() << "no panic";
        }
        catch (const KernelPanic &panic) {
            EXPECT_EQ(panic.code, PANIC_STACK_OVERFLOW);
            EXPECT_EQ(panic.message, "STACK OVERFLOW");
        }
        // Fetching the text also ends the capture, which must happen before the next pass starts
        // another.
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "scheduler(): stack overflow detected, pid=1\n");
    }
}

TEST_F(SchedTest, EndedThreadIsRemovedAndReportsItsStack)
{
    thread_t *a = create(1, 5, "ender");
    thread_t *b = create(2, 5, "other");
    ASSERT_EQ(reschedule(), a);
    // Copied while the thread is alive, because its table entry is looked up by this number after
    // the exit.
    const kernel_pid_t pid = a->pid;

    EXPECT_THROW(sched_task_exit(), ContextExit);

    ASSERT_EQ(fake.stack_reports.size(), 1U);
    EXPECT_STREQ(fake.stack_reports[0].name, "ender");
    EXPECT_EQ(fake.stack_reports[0].stack, a->stack_start);
    EXPECT_EQ(fake.stack_reports[0].max_size, static_cast<unsigned>(STACK_SIZE));
    EXPECT_EQ(sched_threads[pid], nullptr);
    EXPECT_EQ(sched_num_threads, 1);
    EXPECT_EQ(a->status, STATUS_STOPPED);
    EXPECT_EQ(sched_active_thread, nullptr);
    // Only the thread pointer is cleared on exit; the pid keeps naming the ended thread until the
    // next decision.
    EXPECT_EQ(sched_active_pid, pid);
    EXPECT_EQ(queue_of(5), (std::vector<thread_t *>{b}));

    // The ended thread is not unscheduled (its stack is never read again).
    std::memset(a->stack_start, 0, sizeof(uintptr_t));
    // A stack check on the ended thread would find its lowest word zeroed and panic here instead
    // of returning b.
    EXPECT_EQ(reschedule(), b);
}

TEST_F(SchedTest, LastThreadEndedClearsTheBitAndIdles)
{
    thread_t *a = create(1, 7);
    ASSERT_EQ(reschedule(), a);
    EXPECT_THROW(sched_task_exit(), ContextExit);
    EXPECT_EQ(runqueue_bitcache, 0U);
    EXPECT_EQ(sched_num_threads, 0);

    // The empty hook lets the scheduler really loop: 100 calls return with nothing runnable and
    // step 101 throws. Without a hook the first step would throw with the count still 0, and the
    // last expectation would fail.
    fake.on_idle = [] {};
    EXPECT_THROW(reschedule(), std::logic_error);
    EXPECT_GT(fake.idle_steps, 100U);
}

} // namespace
