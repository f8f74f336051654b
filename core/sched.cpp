/*
 * Fixed-priority scheduler: one run queue per priority and a bit mask of the
 * non-empty queues, so picking the next thread takes constant time.
 */
#include <stddef.h>
#include <stdint.h>

#include "bitarithm.h"
#include "cpu.h"
#include "fmt.h"
#include "irq.h"
#include "panic.h"
#include "sched.h"
#include "sched_inline.h"
#include "sched_wait.h"
#include "thread.h"
#include "thread_arch.h"

extern "C" {

#ifndef THREAD_ARCH_DEFINES_SCHED_STATE
clist_node_t sched_runqueues[SCHED_PRIO_LEVELS];
uint32_t runqueue_bitcache;
volatile thread_t *sched_active_thread;
volatile kernel_pid_t sched_active_pid = KERNEL_PID_UNDEF;
volatile unsigned int sched_context_switch_request;
thread_t *sched_next_thread;
#endif
volatile thread_t *sched_threads[KERNEL_PID_LAST + 1];
volatile int sched_num_threads;

/* Read from outside by debuggers and other tools; no code uses them. */
const uint8_t max_threads = ARRAY_SIZE(sched_threads);
const uint8_t _tcb_name_offset = offsetof(thread_t, name);

} // extern "C"

namespace {

void _clear_runqueue_bit(uint8_t priority)
{
    runqueue_bitcache &= ~(1UL << priority);
}

/* Takes a runnable thread off its run queue, wherever it stands in it (the
 * active thread, which blocks, is the first); the caller chooses the next
 * thread again. */
void _runqueue_unlink(thread_t *thread)
{
    clist_node_t *queue = &sched_runqueues[thread->priority];
    clist_node_t *node = &thread->rq_entry;
    clist_node_t *last = queue->next;
    if (last->next == node) {
        clist_lpop(queue);
    }
    else {
        clist_node_t *before = last->next;
        while (before->next != node) {
            before = before->next;
        }
        before->next = node->next;
        if (last == node) {
            queue->next = before;
        }
    }
    if (queue->next == nullptr) {
        _clear_runqueue_bit(thread->priority);
    }
}

/* The same, and the next thread chosen again. */
void _runqueue_remove(thread_t *thread)
{
    _runqueue_unlink(thread);
    sched_state_t *sched = sched_state();
    sched->next = sched_first_ready(sched);
}

/* The thread loses the CPU: it stays at its place in its queue, and its
 * stack must still hold the marker thread_create put at its bottom. */
void _unschedule(thread_t *thread)
{
    if (thread->status == STATUS_RUNNING) {
        thread->status = STATUS_PENDING;
    }
    auto *marker = reinterpret_cast<const uintptr_t *>(thread->stack_start);
    if (*marker != reinterpret_cast<uintptr_t>(marker)) {
#if !KAVU_RELEASE /* the release form: the panic's line alone */
        print_str("scheduler(): stack overflow detected, pid=");
        print_s32_dec(thread->pid);
        print_str("\n");
#endif
        core_panic(PANIC_STACK_OVERFLOW, "STACK OVERFLOW");
    }
}

} // namespace

extern "C" {

thread_t *sched_run(void)
{
    thread_t *previous = thread_get_active();
    bool previous_unscheduled = false;

    if (sched_next_thread == nullptr) {
        if (previous) {
            _unschedule(previous);
            previous_unscheduled = true;
        }
        do {
            sched_arch_idle();
        } while (sched_next_thread == nullptr);
    }

    sched_context_switch_request = 0;

    thread_t *next = sched_next_thread;
    next->status = STATUS_RUNNING;

    if (next == previous) {
        return next;
    }
    if (previous && !previous_unscheduled) {
        _unschedule(previous);
    }
    sched_active_pid = next->pid;
    sched_active_thread = next;
    return next;
}

void sched_set_status(thread_t *process, thread_status_t status)
{
    const bool was_queued = process->status >= STATUS_ON_RUNQUEUE;
    const bool queued = status >= STATUS_ON_RUNQUEUE;
    if (queued && !was_queued) {
        sched_make_ready(sched_state(), process);
    }
    else if (!queued && was_queued) {
        _runqueue_remove(process);
    }
    process->status = status;
}

void sched_set_priority(thread_t *thread, uint8_t priority)
{
    if (thread->priority == priority) {
        return;
    }
    if (thread->status >= STATUS_ON_RUNQUEUE) {
        /* to the tail of the new priority's queue, then one choice */
        sched_state_t *sched = sched_state();
        if (!sched_unlink_first(sched, thread)) {
            _runqueue_unlink(thread);
        }
        thread->priority = priority;
        sched->bitcache |= 1UL << priority;
        clist_rpush(&sched->runqueues[priority], &thread->rq_entry);
        sched->next = sched_first_ready(sched);
        return;
    }
    thread->priority = priority;
    list_node_t *list = thread->wait_list;
    if (list != nullptr) {
        sched_wait_unlink(list, thread);
        if (thread->wait_kind == SCHED_WAIT_MUTEX) {
            thread_add_to_list(list, thread);
        }
        else {
            sched_wait_insert(list, thread);
        }
    }
}

void thread_yield(void)
{
    sched_state_t *const sched = sched_state();
    const unsigned state = irq_disable();
    thread_t *me = thread_get_active();
    if (me != nullptr && me->status == STATUS_RUNNING) {
        clist_node_t *queue = &sched->runqueues[me->priority];
        clist_node_t *last = queue->next;
        if (last->next != last) {
            /* the first, the caller, becomes the last */
            queue->next = last->next;
            sched->next = sched_first_ready(sched);
        }
    }
    irq_restore(state);
    sched_switch_inline(sched);
}

void sched_switch(uint16_t other_prio)
{
    (void)other_prio;
    sched_switch_inline(sched_state());
}

void sched_task_exit(void)
{
    thread_t *me = thread_get_active();
    sched_thread_exit_hook(me);

    irq_disable();
    sched_threads[sched_active_pid] = nullptr;
    sched_num_threads = sched_num_threads - 1;
    sched_set_status(me, STATUS_STOPPED);

    /* No active thread: the switch does not save this one's context, whose
     * stack is never touched again. */
    sched_active_thread = nullptr;
    cpu_switch_context_exit();
}

} // extern "C"
