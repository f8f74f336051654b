/*
 * Scheduler: one run queue per priority, the thread table, the active
 * thread and the choice of the thread to run next. That choice is kept up
 * to date here, in C, by every change of the run queues (the wake
 * primitive, blocking, priority changes, the time slice); the context
 * switch (PendSV) only loads it, and sched_run takes it where the switch
 * defers to C.
 */
#ifndef SCHED_H
#define SCHED_H

#include <stdint.h>

#include "clist.h"
#include "kernel_defines.h"
#include "kernel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Panic message of a call that would have to block where no thread can
 *  wait: with interrupts masked or inside an interrupt handler. */
#define SCHED_CANNOT_BLOCK "BLOCKING CALL WITH INTERRUPTS MASKED OR IN A HANDLER"

/** Number of priority levels; 0 is the most important. */
#define SCHED_PRIO_LEVELS 16

typedef struct _thread thread_t;

/**
 * Thread states, one byte. Every state below STATUS_ON_RUNQUEUE means the
 * thread is on no run queue; the states from it up mean it is on the run
 * queue of its priority.
 */
typedef enum __attribute__((packed)) {
    STATUS_STOPPED,          /**< being created, or ended */
    STATUS_ZOMBIE,           /**< ended but not yet removed (unused) */
    STATUS_SLEEPING,         /**< created sleeping */
    STATUS_MUTEX_BLOCKED,    /**< waiting on a mutex */
    STATUS_RECEIVE_BLOCKED,  /**< waiting for a message (unused) */
    STATUS_SEND_BLOCKED,     /**< waiting to send a message (unused) */
    STATUS_REPLY_BLOCKED,    /**< waiting for a reply (unused) */
    STATUS_FLAG_BLOCKED_ANY, /**< waiting for any of some flags (unused) */
    STATUS_FLAG_BLOCKED_ALL, /**< waiting for all of some flags (unused) */
    STATUS_MBOX_BLOCKED,     /**< waiting on a mailbox (unused) */
    STATUS_COND_BLOCKED,     /**< waiting on a condition variable (unused) */
    STATUS_RUNNING,          /**< the active thread */
    STATUS_PENDING,          /**< runnable, waiting for the CPU */
    STATUS_NUMOF             /**< number of states */
} thread_status_t;

/** First state in which a thread is on its run queue. */
#define STATUS_ON_RUNQUEUE STATUS_RUNNING

/** Run queue per priority (circular lists through thread_t::rq_entry). */
extern clist_node_t sched_runqueues[SCHED_PRIO_LEVELS];
/** Bit p is set exactly when run queue p is not empty. */
extern uint32_t runqueue_bitcache;
/** Thread table indexed by id; entry 0 is never used; null = id free. */
extern volatile thread_t *sched_threads[KERNEL_PID_LAST + 1];
/** The thread to run next: the first thread of the most important
 *  non-empty run queue, or null when nothing is runnable. Written only by
 *  the scheduler, with interrupts masked; read by the context switch. */
extern thread_t *sched_next_thread;
/** Number of live threads. */
extern volatile int sched_num_threads;
/** Thread whose context is on the CPU; null before the first thread starts
 *  and after the active thread has ended. */
extern volatile thread_t *sched_active_thread;
/** Id of the active thread; keeps its last value when that thread ends. */
extern volatile kernel_pid_t sched_active_pid;
/** Set when a decision is needed while an interrupt handler runs; the
 *  handler's end (cortexm_isr_end) then pends the context switch. */
extern volatile unsigned int sched_context_switch_request;

/** Number of entries of sched_threads, for tools reading memory from outside. */
extern const uint8_t max_threads;
/** Byte offset of `name` inside thread_t, for tools reading memory from outside. */
extern const uint8_t _tcb_name_offset;

/**
 * Make sched_next_thread the active thread, with interrupts masked; idles
 * while nothing is runnable. Never returns null. The context switch loads
 * the same choice itself on its common paths and calls sched_run when the
 * previous thread's stack marker is overwritten, which it reports.
 */
thread_t *sched_run(void);

/**
 * Set a thread's status, moving it onto or off its run queue.
 * Call with interrupts masked.
 */
void sched_set_status(thread_t *process, thread_status_t status);

/**
 * Give `thread` the priority `priority` (not its base priority): a runnable
 * thread moves to the tail of that priority's run queue, a blocked one to
 * its place in its wait list, and the next-thread choice follows. Call with
 * interrupts masked; the caller requests the switch (sched_switch) after.
 */
void sched_set_priority(thread_t *thread, uint8_t priority);

/**
 * Time slice among threads of equal priority: every `slice_us` µs the
 * running thread goes behind the others of its priority that are
 * runnable. 0 (the default) turns it off. Uses the kernel's time
 * (ktimer.h). Returns 0.
 */
int sched_set_time_slice(uint32_t slice_us);

/**
 * A thread has just become runnable or changed priority: request a context
 * switch if the next-thread choice is no longer the active thread.
 * `other_prio` (the priority of the thread concerned) is not needed for
 * that and kept for callers.
 */
void sched_switch(uint16_t other_prio);

/**
 * Called by sched_task_exit with the ending thread, before its id is freed.
 * The kernel only calls it: the layer above supplies it (the stack usage
 * report in sys/test_utils/print_stack_usage).
 */
void sched_thread_exit_hook(thread_t *thread);

/**
 * End the active thread: the return address of every thread's entry
 * function. Runs sched_thread_exit_hook, frees the id and switches away.
 */
NORETURN void sched_task_exit(void);

#ifdef __cplusplus
}
#endif

#endif /* SCHED_H */
