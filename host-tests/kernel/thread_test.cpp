// Threads: creation inside a caller's stack, id allocation, name lookup,
// wait-list order and the stack measurement.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake/fake_arch.hpp"

extern "C" {
#include "cpu.h"
#include "thread.h"
}
#include "sched_wait.h"

namespace {

using ThreadTest = KernelTest;

// The call also asks for the stack test pattern, so a priority check that came after the filling
// would show in the 0x5A bytes.
TEST_F(ThreadTest, PriorityAboveFifteenIsRefusedWithoutAnyChange)
{
    std::memset(stacks[1], 0x5A, STACK_SIZE);
    EXPECT_EQ(thread_create(stacks[1], STACK_SIZE, 16, THREAD_CREATE_STACKTEST, nullptr, nullptr, "x"),
              -EINVAL);
    EXPECT_EQ(sched_num_threads, 0);
    EXPECT_EQ(runqueue_bitcache, 0U);
    for (int i = 0; i < STACK_SIZE; ++i) {
        ASSERT_EQ(static_cast<unsigned char>(stacks[1][i]), 0x5AU) << "stack written at " << i;
    }

    // 15 is the last priority accepted, and the refused call has left the same stack usable.
    EXPECT_GT(thread_create(stacks[1], STACK_SIZE, 15, THREAD_CREATE_WOUT_YIELD, nullptr, nullptr, "x"), 0);
}

// A stack that cannot hold the control block, the initial frame and the
// overflow marker is refused before anything is written, around it or in it.
TEST_F(ThreadTest, StackTooSmallForTheFrameIsRefusedWithoutAnyWrite)
{
    // The sum has no allowance for aligning the start of the stack. The 64-byte offset used below
    // is a multiple of the word size, so it adds no misalignment of its own.
    const int fits = static_cast<int>(sizeof(thread_t) + THREAD_STACK_INIT_MAX_BYTES + sizeof(uintptr_t));
    struct Case {
        int size;
        int flags;
    };
    // A negative size would look huge if it were compared as unsigned. A size of sizeof(thread_t)
    // has room for the control block but not for the frame, and fits - 1 is the largest size that
    // must fail.
    const Case cases[] = {
        {-8, 0},
        {0, 0},
        {16, THREAD_CREATE_STACKTEST},
        {static_cast<int>(sizeof(thread_t)), 0},
        {fits - 1, THREAD_CREATE_STACKTEST},
    };
    constexpr int GUARD = 64;
    for (const Case &c : cases) {
        std::memset(stacks[1], 0x5A, STACK_SIZE);
        // The stack starts 64 bytes into the buffer so that writes below it are caught too. The
        // loop scans the whole buffer and reports offsets relative to the stack, so a negative one
        // lies in front of it.
        char *stack = stacks[1] + GUARD;
        EXPECT_EQ(thread_create(stack, c.size, 5, c.flags, nullptr, nullptr, "tiny"), -EINVAL) << "size " << c.size;
        for (int i = 0; i < STACK_SIZE; ++i) {
            ASSERT_EQ(static_cast<unsigned char>(stacks[1][i]), 0x5AU) << "size " << c.size << ": written at " << i - GUARD;
        }
        EXPECT_EQ(sched_num_threads, 0);
        EXPECT_EQ(runqueue_bitcache, 0U);
    }

    // The smallest size that holds everything is accepted, inside its bounds.
    std::memset(stacks[1], 0x5A, STACK_SIZE);
    char *stack = stacks[1] + GUARD;
    EXPECT_GT(thread_create(stack, fits, 5, THREAD_CREATE_WOUT_YIELD, nullptr, nullptr, "fits"), 0);
    for (int i = 0; i < GUARD; ++i) {
        ASSERT_EQ(static_cast<unsigned char>(stacks[1][i]), 0x5AU) << "written below the stack at " << i - GUARD;
    }
}

TEST_F(ThreadTest, IdsRunOutAfterThirtyTwoAndTheLowestFreeIsReused)
{
    for (int i = 1; i <= MAXTHREADS; ++i) {
        thread_t *t = create(i, 9);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->pid, i);
    }
    // Queue 9 is in use by now, so the failed call is checked against a saved value rather than
    // against zero.
    const uint32_t bitcache = runqueue_bitcache;
    EXPECT_EQ(thread_create(stacks[0], STACK_SIZE, 9, THREAD_CREATE_WOUT_YIELD, nullptr, nullptr, "33rd"),
              -EOVERFLOW);
    EXPECT_EQ(sched_num_threads, MAXTHREADS);
    EXPECT_EQ(runqueue_bitcache, bitcache);
    EXPECT_EQ(fake_primask, 0U) << "the interrupt mask is restored on the error path";

    // End thread 1 (the head of queue 9): the next creation gets id 1.
    ASSERT_EQ(reschedule(), sched_threads[1]);
    // The exit takes no thread argument: it ends the one that reschedule() has just made active.
    // It does not return to its caller, which shows here as a ContextExit exception.
    EXPECT_THROW(sched_task_exit(), ContextExit);
    // Ids 2 to 32 are still taken, so 1 is the only id left to hand out.
    EXPECT_EQ(thread_create(stacks[0], STACK_SIZE, 9, THREAD_CREATE_WOUT_YIELD, nullptr, nullptr, "new"), 1);
    EXPECT_STREQ(thread_getname(1), "new");
}

TEST_F(ThreadTest, ControlBlockSitsAtTheTopOfAMisalignedStack)
{
    char *stack = stacks[1] + 1;
    const int size = 401;
    kernel_pid_t pid = thread_create(stack, size, 4, THREAD_CREATE_WOUT_YIELD, nullptr, nullptr, "odd");
    ASSERT_GT(pid, 0);
    auto *t = const_cast<thread_t *>(sched_threads[pid]);

    char *aligned = stacks[1] + sizeof(uintptr_t);
    EXPECT_EQ(t->stack_start, aligned);
    EXPECT_EQ(t->stack_size, size) << "the size is reported as passed";
    const auto end = reinterpret_cast<uintptr_t>(stack + size);
    const auto tcb = reinterpret_cast<uintptr_t>(t);
    EXPECT_EQ(tcb % alignof(thread_t), 0U);
    EXPECT_LE(tcb + sizeof(thread_t), end);
    EXPECT_GT(tcb + sizeof(thread_t) + alignof(thread_t), end) << "not the highest place that fits";

    // The overflow marker: the first word holds its own address.
    uintptr_t marker;
    std::memcpy(&marker, aligned, sizeof(marker));
    EXPECT_EQ(marker, reinterpret_cast<uintptr_t>(aligned));
}

TEST_F(ThreadTest, NewThreadStartsWithCleanFields)
{
    // The control block is placed inside this memory, so a field that creation forgets to set
    // would read back as 0xEE bytes.
    std::memset(stacks[1], 0xEE, STACK_SIZE);
    thread_t *t = create(1, 3, "fresh");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->status, STATUS_PENDING);
    EXPECT_EQ(t->priority, 3);
    EXPECT_STREQ(t->name, "fresh");
    EXPECT_EQ(t->wait_data, nullptr);
    EXPECT_EQ(t->msg_waiters.next, nullptr);
    EXPECT_EQ(t->msg_queue.read_count, 0U);
    EXPECT_EQ(t->msg_queue.write_count, 0U);
    EXPECT_EQ(t->msg_queue.mask, 0xFFFFFFFFU);
    EXPECT_EQ(t->msg_array, nullptr);
    // The saved stack pointer is at the bottom of the initial frame, which lies directly below the
    // control block.
    EXPECT_EQ(t->sp, reinterpret_cast<char *>(t) - FAKE_FRAME_WORDS * sizeof(uintptr_t));
    EXPECT_EQ(sched_num_threads, 1);
}

TEST_F(ThreadTest, SleepingThreadStaysOffTheRunQueue)
{
    thread_t *t = create(1, 3, "sleeper", THREAD_CREATE_SLEEPING);
    EXPECT_EQ(t->status, STATUS_SLEEPING);
    EXPECT_EQ(runqueue_bitcache, 0U);
}

TEST_F(ThreadTest, CreationAsksForADecisionUnlessToldNotTo)
{
    thread_t *active = create(1, 7);
    ASSERT_EQ(reschedule(), active);

    struct Case {
        uint8_t priority;
        int flags;
        unsigned expect_yields;
    };
    const Case cases[] = {
        {3, 0, 1},                           // more important: switch at once
        {7, 0, 0},                           // equally important: no preemption
        {3, THREAD_CREATE_WOUT_YIELD, 0},    // told not to
        {3, THREAD_CREATE_SLEEPING, 0},      // not runnable
    };
    int index = 2;
    for (const Case &c : cases) {
        fake_yield_requests = 0;
        ASSERT_GT(thread_create(stacks[index++], STACK_SIZE, c.priority, c.flags, nullptr, nullptr, "n"), 0);
        EXPECT_EQ(fake_yield_requests, c.expect_yields) << "priority " << int(c.priority) << " flags " << c.flags;
        // The requested switch happens at once on the target.
        reschedule();
    }
}

TEST_F(ThreadTest, MaskStateOfTheCallerIsKept)
{
    // Starting with interrupts masked tells restoring from unmasking: a creation that simply
    // unmasked at its end would leave 0 here.
    fake_primask = 1;
    create(1, 3);
    EXPECT_EQ(fake_primask, 1U);
}

TEST_F(ThreadTest, StackMeasurementCountsTheUntouchedWords)
{
    thread_t *tested = create(1, 5, "tested", THREAD_CREATE_STACKTEST);
    const uintptr_t frame_bottom = reinterpret_cast<uintptr_t>(tested->sp);
    // The stack grows down from the initial frame, so everything between stack_start and the saved
    // stack pointer is still untouched.
    EXPECT_EQ(thread_measure_stack_free(tested->stack_start),
              frame_bottom - reinterpret_cast<uintptr_t>(tested->stack_start));

    // A word written in the middle of the free stack ends the count there.
    auto *word = reinterpret_cast<uintptr_t *>(tested->stack_start) + 10;
    *word = 0;
    // The count runs upwards from stack_start. Words 0 to 9 are intact and word 10 is not, which
    // gives 10 words, or 80 bytes where a word has 8.
    EXPECT_EQ(thread_measure_stack_free(tested->stack_start), 10 * sizeof(uintptr_t));

    // Without the pattern only the marker counts.
    thread_t *plain = create(2, 5, "plain");
    EXPECT_EQ(thread_measure_stack_free(plain->stack_start), sizeof(uintptr_t));
}

TEST_F(ThreadTest, NamesOnlyLiveThreads)
{
    thread_t *a = create(1, 5, "alpha");
    EXPECT_STREQ(thread_getname(a->pid), "alpha");
    // 0 and -1 lie below the valid range and 33 above it; 2 is a valid id that no thread holds.
    for (kernel_pid_t pid : {kernel_pid_t{0}, kernel_pid_t{-1}, kernel_pid_t{33}, kernel_pid_t{2}}) {
        EXPECT_EQ(thread_getname(pid), nullptr) << "pid " << pid;
    }
    ASSERT_EQ(reschedule(), a);
    EXPECT_THROW(sched_task_exit(), ContextExit);
    // Reading a->pid after the exit works because the control block lives in the stack buffer,
    // which outlasts the thread.
    EXPECT_EQ(thread_getname(a->pid), nullptr);
}

// Wait lists: most important first, first come first served among equals.
TEST_F(ThreadTest, WaitListOrdersByPriorityThenArrival)
{
    // The threads are created asleep because a wait list links them through rq_entry and accepts
    // no runnable thread.
    thread_t *p5 = create(1, 5, "p5", THREAD_CREATE_SLEEPING);
    thread_t *p3a = create(2, 3, "p3a", THREAD_CREATE_SLEEPING);
    thread_t *p3b = create(3, 3, "p3b", THREAD_CREATE_SLEEPING);
    thread_t *p1 = create(4, 1, "p1", THREAD_CREATE_SLEEPING);
    thread_t *p9 = create(5, 9, "p9", THREAD_CREATE_SLEEPING);

    list_node_t head = {nullptr};
    // The order of insertion covers each position: p5 enters an empty list, p3a goes in front of
    // it, p3b between p3a and p5, p1 to the head and p9 to the tail.
    for (thread_t *t : {p5, p3a, p3b, p1, p9}) {
        thread_add_to_list(&head, t);
    }

    std::vector<thread_t *> order;
    for (list_node_t *node = head.next; node != nullptr; node = node->next) {
        // The list links the rq_entry members, so container_of has to step back from the member to
        // its thread.
        order.push_back(container_of(node, thread_t, rq_entry));
    }
    EXPECT_EQ(order, (std::vector<thread_t *>{p1, p3a, p3b, p5, p9}));
}

// The blocks' wait-list forms: the same order, and the first waiter's hint
// of the last one exact or 0 after every step (every other waiter's 0), so
// that the insert at the end takes constant time where the hint is known.
// Each script: threads a..f (priorities below), each letter an insert, "<"
// the head taken by hand (the services' way), "^" the head taken keeping the
// hint, "-x" x leaving (a timeout), "!x" x moved to priority 0 and back to its
// own (a priority change, twice).
TEST_F(ThreadTest, WaitListFormsKeepOrderAndTheHintOfTheLast)
{
    const uint8_t priorities[] = {5, 3, 3, 1, 9, 5}; // a..f
    struct Case {
        const char *script;
        const char *order; // what is left, first to last
        bool hinted;       // the hint known at the end
    };
    const Case cases[] = {
        {"abcdef", "dbcafe", true},     // each end and between
        {"aef", "afe", true},           // equals behind equals, at the end
        {"bc<ef", "cfe", true},         // by hand, then the walk sets it again
        {"eb^af", "afe", true},         // kept by the head's removal
        {"abe-e", "ba", true},          // the last leaves: the one before
        {"abe-b", "ae", true},          // the first leaves: handed on
        {"abef-f", "bae", true},        // a middle one leaves
        {"abe!a", "bae", true},         // moved to the front and back behind b
        {"bae!e", "bae", true},         // the last moved: back at the end
        {"b<", "", false},              // emptied
    };
    for (const Case &c : cases) {
        SetUp();
        thread_t *threads[6];
        for (int i = 0; i < 6; i++) {
            threads[i] = create(i + 1, priorities[i], "t", THREAD_CREATE_SLEEPING);
            threads[i]->status = STATUS_MUTEX_BLOCKED;
            threads[i]->wait_result = -ETIMEDOUT; // a stale result: the insert sets the word
        }
        list_node_t head = {nullptr};
        auto name = [&](const thread_t *t) {
            for (int i = 0; i < 6; i++) {
                if (threads[i] == t) {
                    return static_cast<char>('a' + i);
                }
            }
            return '?';
        };
        auto check = [&](const std::string &step) {
            std::string got;
            const thread_t *first = nullptr;
            const thread_t *last = nullptr;
            for (const list_node_t *at = head.next; at != nullptr; at = at->next) {
                const thread_t *t = container_of(at, thread_t, rq_entry);
                got += name(t);
                if (first == nullptr) {
                    first = t;
                }
                else {
                    EXPECT_EQ(t->wait_last, KERNEL_PID_UNDEF) << c.script << " after " << step << ": " << name(t);
                }
                last = t;
            }
            if (first != nullptr && first->wait_last != KERNEL_PID_UNDEF) {
                EXPECT_EQ(first->wait_last, last->pid) << c.script << " after " << step << ": the hint";
            }
            return got;
        };
        std::string done;
        for (const char *at = c.script; *at != '\0'; at++) {
            done += *at;
            if (*at == '<') {
                head.next = head.next->next;
            }
            else if (*at == '^') {
                (void)sched_wait_take_first(&head);
            }
            else if (*at == '-' || *at == '!') {
                const bool leaves = *at == '-';
                thread_t *t = threads[*++at - 'a'];
                done += *at;
                if (leaves) {
                    sched_wait_unlink(&head, t);
                    t->wait_list = nullptr;
                }
                else {
                    const uint8_t own = t->priority;
                    sched_set_priority(t, 0);
                    check(done + "(0)");
                    sched_set_priority(t, own);
                }
            }
            else {
                thread_t *t = threads[*at - 'a'];
                t->wait_list = &head;
                t->wait_kind = SCHED_WAIT_OTHER;
                sched_wait_insert(&head, t);
            }
            check(done);
        }
        EXPECT_EQ(check(done), c.order) << c.script;
        const thread_t *first = head.next ? container_of(head.next, thread_t, rq_entry) : nullptr;
        EXPECT_EQ(first != nullptr && first->wait_last != KERNEL_PID_UNDEF, c.hinted) << c.script;
    }
}

TEST_F(ThreadTest, WaitListRefusesARunnableThread)
{
    thread_t *runnable = create(1, 5);
    list_node_t head = {nullptr};
    EXPECT_THROW(thread_add_to_list(&head, runnable), AssertionFailed);
    // The assertion must fire before the list is changed, so the head is still empty.
    EXPECT_EQ(head.next, nullptr);
}

} // namespace
