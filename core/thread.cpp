/*
 * Thread creation, name lookup, wait lists and stack measurement.
 */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "assert.h"
#include "cpu.h"
#include "irq.h"
#include "ktimer.h"
#include "sched.h"
#include "sched_wait.h"
#include "thread.h"

namespace {

/* Stack words are pointer-sized; the measurement pattern and the overflow
 * marker store a word's own address in it. */
using stack_word_t = uintptr_t;

constexpr uintptr_t STACK_ALIGN = alignof(stack_word_t);
constexpr uintptr_t TCB_ALIGN = alignof(thread_t);

/* The room must hold the initial frame and, below it, the overflow marker,
 * or creating the thread would write outside the caller's buffer. */
constexpr int MIN_ROOM = static_cast<int>(THREAD_STACK_INIT_MAX_BYTES + sizeof(stack_word_t));

/* Lowest free id, or KERNEL_PID_UNDEF when the table is full. */
kernel_pid_t find_free_pid()
{
    for (kernel_pid_t pid = KERNEL_PID_FIRST; pid <= KERNEL_PID_LAST; ++pid) {
        if (sched_threads[pid] == nullptr) {
            return pid;
        }
    }
    return KERNEL_PID_UNDEF;
}

} // namespace

extern "C" {

kernel_pid_t thread_create(char *stack, int stacksize, uint8_t priority, int flags,
                           thread_task_func_t function, void *arg, const char *name)
{
    if (priority >= SCHED_PRIO_LEVELS) {
        return -EINVAL;
    }

    const int requested_size = stacksize;
    const uintptr_t misalignment = reinterpret_cast<uintptr_t>(stack) % STACK_ALIGN;
    if (misalignment != 0) {
        const uintptr_t skip = STACK_ALIGN - misalignment;
        stack += skip;
        stacksize -= static_cast<int>(skip);
    }

    /* The control block takes the highest aligned place inside the stack;
     * everything below it is the room of the thread's own stack. */
    const int room = (stacksize - static_cast<int>(sizeof(thread_t))) & ~static_cast<int>(TCB_ALIGN - 1);
    if (room < MIN_ROOM) {
        return -EINVAL;
    }
    auto *thread = reinterpret_cast<thread_t *>(stack + room);

    auto *word = reinterpret_cast<stack_word_t *>(stack);
    if (flags & THREAD_CREATE_STACKTEST) {
        for (; word < reinterpret_cast<stack_word_t *>(thread); ++word) {
            *word = reinterpret_cast<stack_word_t>(word);
        }
    }
    else {
        *word = reinterpret_cast<stack_word_t>(word);
    }

    const unsigned state = irq_disable();

    const kernel_pid_t pid = find_free_pid();
    if (pid == KERNEL_PID_UNDEF) {
        irq_restore(state);
        return -EOVERFLOW;
    }

    sched_threads[pid] = thread;
    thread->pid = pid;
    thread->sp = thread_stack_init(function, arg, stack, room);

    thread->stack_size = requested_size;
    thread->name = name;
    thread->stack_start = stack;
    thread->priority = priority;
    thread->msg_queue.mask = UINT32_MAX; /* a queue of size 0 */
    thread->status = STATUS_STOPPED;
    sched_num_threads = sched_num_threads + 1;
    thread->rq_entry.next = nullptr;
    thread->wait_data = nullptr;
    thread->wait_list = nullptr;
    thread->wait_result = 0;
    thread->wait_arg = 0;
    /* Not set; the timeout gets its callback when a wait first needs it (a
     * reference here would link the timer list into every image). */
    thread->wait_timer.next = nullptr;
    thread->wait_timer.prev = nullptr;
    thread->flags = 0;
    thread->base_priority = priority;
    thread->wait_kind = 0;
    thread->held = nullptr;
    thread->msg_waiters.next = nullptr;
    thread->msg_queue.read_count = 0;
    thread->msg_queue.write_count = 0;
    thread->msg_array = nullptr;

    if (flags & THREAD_CREATE_SLEEPING) {
        sched_set_status(thread, STATUS_SLEEPING);
        irq_restore(state);
        return pid;
    }

    sched_set_status(thread, STATUS_PENDING);
    irq_restore(state);
    if (!(flags & THREAD_CREATE_WOUT_YIELD)) {
        sched_switch(priority);
    }
    return pid;
}

const char *thread_getname(kernel_pid_t pid)
{
    if (!pid_is_valid(pid)) {
        return nullptr;
    }
    volatile thread_t *thread = sched_threads[pid];
    return thread ? thread->name : nullptr;
}

void thread_add_to_list(list_node_t *list, thread_t *thread)
{
    /* rq_entry doubles as the wait-list link: a thread still on its run
     * queue would be linked into two lists at once. */
    assert(thread->status < STATUS_ON_RUNQUEUE);

    const uint8_t priority = thread->priority;
    while (list->next) {
        const thread_t *queued = container_of(list->next, thread_t, rq_entry);
        if (queued->priority > priority) {
            break;
        }
        list = list->next;
    }
    thread->rq_entry.next = list->next;
    list->next = &thread->rq_entry;
}

/* Here, beside the plain insert, not with the blocks: the priority change
 * needs it in images without the timer list. */
void sched_wait_insert(list_node_t *list, thread_t *thread)
{
    assert(thread->status < STATUS_ON_RUNQUEUE);
    if (sched_wait_insert_fast(list, thread)) {
        return;
    }
    /* between two waiters, or behind the last where the first does not
     * know it: the walk, from the first, which comes before the thread */
    thread_t *const first = container_of(list->next, thread_t, rq_entry);
    const uint8_t priority = thread->priority;
    list_node_t *at = &first->rq_entry;
    while (at->next != nullptr && container_of(at->next, thread_t, rq_entry)->priority <= priority) {
        at = at->next;
    }
    thread->rq_entry.next = at->next;
    thread->wait_last = KERNEL_PID_UNDEF;
    at->next = &thread->rq_entry;
    if (thread->rq_entry.next == nullptr) {
        first->wait_last = thread->pid;
    }
}

void sched_wait_unlink(list_node_t *list, thread_t *thread)
{
    list_node_t *at = list;
    while (at->next != nullptr && at->next != &thread->rq_entry) {
        at = at->next;
    }
    if (at->next == nullptr) {
        return;
    }
    list_node_t *const rest = thread->rq_entry.next;
    at->next = rest;
    if (at == list) {
        /* the first: the next one takes the hint over */
        if (rest != nullptr) {
            container_of(rest, thread_t, rq_entry)->wait_last = thread->wait_last;
        }
    }
    else if (rest == nullptr) {
        /* the last, behind the first: the one before it is last now */
        container_of(list->next, thread_t, rq_entry)->wait_last = container_of(at, thread_t, rq_entry)->pid;
    }
    thread->wait_last = KERNEL_PID_UNDEF;
}

uintptr_t thread_measure_stack_free(const char *stack)
{
    /* The walk ends at the latest at the control block, whose first field
     * (sp) points below it. */
    auto *word = reinterpret_cast<const stack_word_t *>(stack);
    while (*word == reinterpret_cast<stack_word_t>(word)) {
        ++word;
    }
    return reinterpret_cast<uintptr_t>(word) - reinterpret_cast<uintptr_t>(stack);
}

} // extern "C"
