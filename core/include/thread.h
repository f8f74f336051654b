/*
 * Threads: the control block, creation inside a caller-supplied stack, name
 * lookup, priority-ordered wait lists and stack measurement.
 */
#ifndef THREAD_H
#define THREAD_H

#include <stdbool.h>
#include <stdint.h>

#include "cib.h"
#include "clist.h"
#include "kernel_types.h"
#include "ktimer.h"
#include "list.h"
#include "msg.h"
#include "sched.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Entry function of a thread; its result is ignored. */
typedef void *(*thread_task_func_t)(void *arg);

/** A thread's event flags (thread_flags.h). */
typedef uint16_t thread_flags_t;

/**
 * Thread control block, placed at the top of the thread's own stack.
 * The order of the fields is fixed: the context switch reaches `sp` at
 * offset 0 and `_tcb_name_offset` tells tools where `name` is. The fields
 * from `wait_list` on serve the blocking services: where a blocked thread
 * waits, how it was woken, its timeout, its flags and its priority before
 * inheritance.
 */
struct _thread {
    char *sp;                 /**< saved stack pointer while not running */
    thread_status_t status;   /**< current state */
    uint8_t priority;         /**< 0 (most important) to 15 */
    kernel_pid_t pid;         /**< the thread's id */
    clist_node_t rq_entry;    /**< run queue link; wait list link while blocked */
    void *wait_data;          /**< data of the object waited on */
    list_node_t msg_waiters;  /**< threads waiting to send to this one */
    cib_t msg_queue;          /**< index record of the message queue */
    msg_t *msg_array;         /**< storage of the message queue */
    char *stack_start;        /**< lowest stack address; holds the overflow marker */
    const char *name;         /**< the thread's name (not copied) */
    int stack_size;           /**< stack size as passed to thread_create */
    list_node_t *wait_list;   /**< wait list the thread is queued in, or null */
    union {
        int wait_result;          /**< set by the waker: 0, or -ETIMEDOUT by the timeout */
        int wait_last;            /**< while first of a wait list: its last waiter's pid (0: not known) */
    };
    uint32_t wait_arg;        /**< the blocking call's detail: flag mask, message mode */
    ktimer_t wait_timer;      /**< timeout of the current wait (set only while timed) */
    thread_flags_t flags;     /**< event flags set and not yet taken */
    uint8_t base_priority;    /**< priority as created; `priority` may be raised above it */
    uint8_t wait_kind;        /**< what a STATUS_MUTEX_BLOCKED thread waits on (SCHED_WAIT_*) */
    struct pmutex *held;      /**< owned mutexes held, most recent first (pmutex.h) */
};

/**
 * wait_kind of a runnable thread entering a timed block in two masked
 * steps: its timeout is set already (wait_timer), the block follows. Should
 * the timeout expire before the block, it leaves -ETIMEDOUT in wait_result
 * and the thread does not block. The only runnable thread with a timer set.
 */
#define THREAD_WAIT_ENTERING 3

/** Creation flags, combined by OR. */
#define THREAD_CREATE_SLEEPING   (1)  /**< start in STATUS_SLEEPING */
#define THREAD_AUTO_FREE         (2)  /**< accepted; no effect */
#define THREAD_CREATE_WOUT_YIELD (4)  /**< no scheduling decision after creation */
#define THREAD_CREATE_STACKTEST  (8)  /**< fill the free stack with the measurement pattern */

/** Least important priority. */
#define THREAD_PRIORITY_MIN  (SCHED_PRIO_LEVELS - 1)
/** Priority of a thread that only runs when nothing else does. */
#define THREAD_PRIORITY_IDLE (THREAD_PRIORITY_MIN)
/** Priority of the main thread. */
#define THREAD_PRIORITY_MAIN (THREAD_PRIORITY_MIN - (SCHED_PRIO_LEVELS / 2))

/** Stack size of an ordinary thread. */
#ifndef THREAD_STACKSIZE_DEFAULT
#define THREAD_STACKSIZE_DEFAULT (1024)
#endif
/** Extra stack a thread needs to call printf. */
#ifndef THREAD_EXTRA_STACKSIZE_PRINTF
#define THREAD_EXTRA_STACKSIZE_PRINTF (512)
#endif
/** Stack size of the main thread. */
#ifndef THREAD_STACKSIZE_MAIN
#define THREAD_STACKSIZE_MAIN (THREAD_STACKSIZE_DEFAULT + THREAD_EXTRA_STACKSIZE_PRINTF)
#endif
/** Smallest stack that holds a control block (the thread needs more). */
#define THREAD_STACKSIZE_MINIMUM (sizeof(thread_t))
/** Medium and tiny stack sizes (used as thresholds by the test utilities). */
#ifndef THREAD_STACKSIZE_MEDIUM
#define THREAD_STACKSIZE_MEDIUM (THREAD_STACKSIZE_DEFAULT)
#endif
#ifndef THREAD_STACKSIZE_TINY
#define THREAD_STACKSIZE_TINY (THREAD_STACKSIZE_MEDIUM / 4)
#endif

/**
 * Create a thread inside `stack` (`stacksize` bytes, owned by the caller for
 * the thread's whole life). Returns its id, -EINVAL (-22) for a priority
 * above 15 or a stack too small for the control block, the initial register
 * frame and the overflow marker (nothing is written then), or -EOVERFLOW
 * (-139) when all ids are taken. Without
 * THREAD_CREATE_WOUT_YIELD a more important new thread runs at once; code
 * that runs before the first thread must pass THREAD_CREATE_WOUT_YIELD.
 */
kernel_pid_t thread_create(char *stack, int stacksize, uint8_t priority, int flags,
                           thread_task_func_t function, void *arg, const char *name);

/**
 * Give the CPU to the other runnable threads of the caller's priority: the
 * caller goes behind them in its run queue. Without such a thread it
 * returns at once; a more important one would be running already. Thread
 * context.
 */
void thread_yield(void);

/** Name of the thread `pid`, or null when there is no such thread. */
const char *thread_getname(kernel_pid_t pid);

/**
 * Insert a blocked thread into the priority-ordered list at `list`: behind
 * every thread of equal or better priority. Call with interrupts masked.
 */
void thread_add_to_list(list_node_t *list, thread_t *thread);

/**
 * Bytes at the bottom of a stack prepared with THREAD_CREATE_STACKTEST that
 * were never written. `stack` is the thread's stack_start.
 */
uintptr_t thread_measure_stack_free(const char *stack);

/** The active thread (null before the first thread and after it ended). */
static inline thread_t *thread_get_active(void)
{
    return (thread_t *)(uintptr_t)sched_active_thread;
}

/** Id of the active thread. */
static inline kernel_pid_t thread_getpid(void)
{
    return sched_active_pid;
}

/** True when `pid` lies in the range of thread ids. */
static inline bool pid_is_valid(kernel_pid_t pid)
{
    return (KERNEL_PID_FIRST <= pid) && (pid <= KERNEL_PID_LAST);
}

#ifdef __cplusplus
}
#endif

#endif /* THREAD_H */
