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
#include "test_utils/print_stack_usage.h"
#include "thread.h"
#include "thread_arch.h"

extern "C" {

#ifndef THREAD_ARCH_DEFINES_SCHED_STATE
clist_node_t sched_runqueues[SCHED_PRIO_LEVELS];
uint32_t runqueue_bitcache;
volatile thread_t *sched_active_thread;
volatile kernel_pid_t sched_active_pid = KERNEL_PID_UNDEF;
volatile unsigned int sched_context_switch_request;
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

/* Only the active thread stops being runnable, and while runnable it is the
 * first node of its queue: popping the first node removes exactly it. */
void _runqueue_pop(thread_t *thread)
{
    clist_node_t *queue = &sched_runqueues[thread->priority];
    clist_lpop(queue);
    if (queue->next == nullptr) {
        _clear_runqueue_bit(thread->priority);
    }
}

unsigned _get_prio_queue_from_runqueue()
{
    return bitarithm_lsb(runqueue_bitcache);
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

    if (runqueue_bitcache == 0) {
        if (previous) {
            _unschedule(previous);
            previous_unscheduled = true;
        }
        do {
            sched_arch_idle();
        } while (runqueue_bitcache == 0);
    }

    sched_context_switch_request = 0;

    clist_node_t *last = sched_runqueues[_get_prio_queue_from_runqueue()].next;
    thread_t *next = container_of(last->next, thread_t, rq_entry);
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
        sched_runqueue_push(sched_state(), &process->rq_entry, process->priority);
    }
    else if (!queued && was_queued) {
        _runqueue_pop(process);
    }
    process->status = status;
}

void sched_switch(uint16_t other_prio)
{
    sched_switch_inline(sched_state(), other_prio);
}

void sched_task_exit(void)
{
    thread_t *me = thread_get_active();
    print_stack_usage_metric(me->name, me->stack_start, static_cast<unsigned>(me->stack_size));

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
