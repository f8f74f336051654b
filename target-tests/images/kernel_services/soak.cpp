/*
 * The seeded soak: four threads of priorities 4, 5, 5 and 6 and the handler
 * of KS_IRQ make SOAK_OPERATIONS random calls of the blocking services,
 * every wait with a timeout. After each call the caller checks, with
 * interrupts masked, that every thread is in exactly one place that fits
 * its state (its run queue, one wait list, or asleep with its timeout set)
 * and that nothing can be lost: a blocked thread always has its timeout
 * set, the next-thread choice and the queue mask match the run queues, and
 * every priority is the one inheritance gives. At the end the units and
 * messages counted in and out must match what is left.
 */
#include <errno.h>
#include <stdint.h>

#include "cortexm_regs.h"
#include "fmt.h"
#include "irq.h"
#include "ktimer.h"
#include "mbox.h"
#include "mutex.h"
#include "pmutex.h"
#include "sched.h"
#include "sema.h"
#include "thread.h"
#include "thread_flags.h"

#include "soak.h"

extern "C" volatile uint32_t soak_seed;
volatile uint32_t soak_seed = 0x2545F491;
/* Non-zero: at that operation the soak takes a waiter off the semaphore's
 * list without waking it, a lost wake-up the checks must report (the
 * test's proof that they can fail). */
extern "C" volatile uint32_t soak_lose_wake_at;
volatile uint32_t soak_lose_wake_at;

namespace {

constexpr uint32_t SOAK_OPERATIONS = 100000;
constexpr int WORKERS = 4;
constexpr int WORKER_STACK = 640;
constexpr unsigned SOAK_IRQ = 26;
alignas(8) char worker_stacks[WORKERS][WORKER_STACK];
kernel_pid_t worker_pids[WORKERS];
/* The threads checked: main and the workers. */
kernel_pid_t soak_pids[WORKERS + 1];

sema_t sema = SEMA_INIT(0, 4);
msg_t box_mem[4];
mbox_t box = MBOX_INIT(box_mem, 4);
pmutex_t owned = PMUTEX_INIT;
mutex_t plain = MUTEX_INIT;
sema_t finished = SEMA_INIT(0, 1);

volatile uint32_t operations;
volatile bool failed;
volatile uint32_t posts, takes, puts, gets;
uint32_t rng;

uint32_t next_random()
{
    const unsigned state = irq_disable();
    uint32_t x = rng;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    rng = x;
    irq_restore(state);
    return x;
}

void fail(const char *what, const thread_t *thread)
{
    if (!failed) {
        failed = true;
        print_str("soak: ");
        print_str(what);
        print_str(" (thread ");
        print_str(thread ? thread->name : "-");
        print_str(", operation ");
        print_u32_dec(operations);
        print_str(")\n");
    }
}

/* Counts each thread's appearances in the null-terminated wait list `list`
 * and checks the list: each waiter's wait_list names it, priorities never
 * rise towards the end, and the first waiter's hint of the last one is that
 * one's pid or 0 (not known), every other waiter's 0 (`keeps_hint`). */
void count_list(const list_node_t *list, uint8_t *counts, bool keeps_hint = true)
{
    const thread_t *first = nullptr;
    const thread_t *previous = nullptr;
    for (const list_node_t *at = list->next; at != nullptr && at != MUTEX_LOCKED; at = at->next) {
        const thread_t *thread = container_of(at, thread_t, rq_entry);
        counts[thread->pid]++;
        if (thread->wait_list != list) {
            fail("waiter's wait_list names another list", thread);
        }
        if (previous != nullptr && previous->priority > thread->priority) {
            fail("wait list out of priority order", thread);
        }
        if (first == nullptr) {
            first = thread;
        }
        else if (keeps_hint && thread->wait_last != KERNEL_PID_UNDEF) {
            fail("waiter behind the first holds a hint of the last", thread);
        }
        previous = thread;
    }
    if (keeps_hint && first != nullptr && first->wait_last != KERNEL_PID_UNDEF && first->wait_last != previous->pid) {
        fail("first waiter's hint is not the last waiter", first);
    }
}

uint8_t derived_priority(const thread_t *thread)
{
    uint8_t priority = thread->base_priority;
    for (const pmutex_t *held = thread->held; held != nullptr; held = held->next_held) {
        const list_node_t *first = held->waiters.next;
        if (first != nullptr) {
            const thread_t *waiter = container_of(first, thread_t, rq_entry);
            priority = waiter->priority < priority ? waiter->priority : priority;
        }
    }
    return priority;
}

/* The invariants, with interrupts masked. */
void check()
{
    const unsigned state = irq_disable();
    if (soak_lose_wake_at != 0 && operations >= soak_lose_wake_at && sema.waiters.next != nullptr) {
        sema.waiters.next = sema.waiters.next->next;
        soak_lose_wake_at = 0;
    }
    uint32_t mask = 0;
    for (unsigned p = 0; p < SCHED_PRIO_LEVELS; p++) {
        mask |= sched_runqueues[p].next ? 1UL << p : 0;
    }
    if (mask != runqueue_bitcache) {
        fail("queue mask differs from the run queues", nullptr);
    }
    const thread_t *first = nullptr;
    if (mask != 0) {
        const unsigned best = __builtin_ctz(mask);
        first = container_of(sched_runqueues[best].next->next, thread_t, rq_entry);
    }
    if (first != sched_next_thread) {
        fail("next-thread choice differs from the run queues", nullptr);
    }
    /* one walk of every queue and list, counting per thread */
    uint8_t queued_in[KERNEL_PID_LAST + 1] = {};
    uint8_t waiting_in[KERNEL_PID_LAST + 1] = {};
    for (uint32_t bits = mask; bits != 0; bits &= bits - 1) {
        const clist_node_t *last = sched_runqueues[__builtin_ctz(bits)].next;
        const clist_node_t *at = last;
        do {
            at = at->next;
            queued_in[container_of(at, thread_t, rq_entry)->pid]++;
        } while (at != last);
    }
    count_list(&sema.waiters, waiting_in);
    count_list(&box.readers, waiting_in);
    count_list(&box.writers, waiting_in);
    count_list(&owned.waiters, waiting_in);
    count_list(&plain.queue, waiting_in, false); /* the ownerless mutex keeps no hint */
    count_list(&finished.waiters, waiting_in);
    for (kernel_pid_t pid : soak_pids) {
        const auto *thread = const_cast<const thread_t *>(sched_threads[pid]);
        if (thread == nullptr) {
            continue;
        }
        const unsigned queued = queued_in[pid];
        const unsigned waits = waiting_in[pid];
        const bool timed = thread->wait_timer.next != nullptr;
        if (thread->status >= STATUS_ON_RUNQUEUE) {
            /* a timer only ahead of a timed block being entered */
            if (queued != 1 || waits != 0 || (timed && thread->wait_kind != THREAD_WAIT_ENTERING)) {
                fail("runnable thread not exactly on its run queue", thread);
            }
        }
        else if (thread->status == STATUS_MUTEX_BLOCKED || thread->status == STATUS_MBOX_BLOCKED) {
            if (queued != 0 || waits != 1 || thread->wait_list == nullptr) {
                fail("waiting thread not in exactly one wait list", thread);
            }
        }
        else if (queued != 0 || waits != 0) {
            fail("sleeping thread in a queue", thread);
        }
        if (thread->status < STATUS_ON_RUNQUEUE && thread != thread_get_active() && !timed) {
            fail("blocked thread without its timeout: its wake-up could be lost", thread);
        }
        if (thread->priority != derived_priority(thread)) {
            fail("priority differs from what inheritance gives", thread);
        }
    }
    irq_restore(state);
}

void count_in(volatile uint32_t &counter, int result)
{
    if (result == 0) {
        const unsigned state = irq_disable();
        counter = counter + 1;
        irq_restore(state);
    }
}

bool count_operation()
{
    const unsigned state = irq_disable();
    const bool more = operations < SOAK_OPERATIONS && !failed;
    if (more) {
        operations = operations + 1;
    }
    irq_restore(state);
    return more;
}

/* What the handler does: the calls that never block. */
void handler_operation()
{
    msg_t m{};
    switch (next_random() % 4) {
    case 0: count_in(posts, sema_post(&sema)); break;
    case 1: count_in(puts, mbox_put(&box, &m, KTIMER_NO_WAIT)); break;
    case 2: thread_flags_set(worker_pids[next_random() % WORKERS], 1); break;
    default: count_in(takes, sema_wait(&sema, KTIMER_NO_WAIT)); break;
    }
}

void handler_operation_checked()
{
    handler_operation();
    check();
}

void *worker(void *)
{
    msg_t m{};
    while (count_operation()) {
        const uint32_t r = next_random();
        const uint32_t timeout = (r >> 8) % 4 == 0 ? KTIMER_NO_WAIT : (r >> 12) % 120;
        switch (r % 10) {
        case 0: count_in(takes, sema_wait(&sema, timeout)); break;
        case 1: count_in(posts, sema_post(&sema)); break;
        case 2: count_in(puts, mbox_put(&box, &m, timeout)); break;
        case 3: count_in(gets, mbox_get(&box, &m, timeout)); break;
        case 4:
            if (pmutex_lock(&owned, timeout) == 0) {
                check();
                ktimer_sleep_us((r >> 16) % 30);
                pmutex_unlock(&owned);
            }
            break;
        case 5:
            if (mutex_lock_timeout(&plain, timeout) == 0) {
                check();
                ktimer_sleep_us((r >> 16) % 30);
                mutex_unlock(&plain);
            }
            break;
        case 6: (void)thread_flags_wait_any(1, timeout); break;
        case 7: thread_flags_set(worker_pids[(r >> 16) % WORKERS], 1); break;
        case 8: ktimer_sleep_us((r >> 16) % 50); break;
        default:
            NVIC->ISPR[0] = 1UL << SOAK_IRQ;
            __asm__ volatile("isb" ::: "memory");
            break;
        }
        check();
    }
    /* stays (with a timeout, as the checks want), so that no end-of-thread
     * report mixes into the soak's lines */
    sema_wait(&finished, 10000000);
    return nullptr;
}

} // namespace

void soak_run(void)
{
    rng = soak_seed;
    nvic_enable_irq(SOAK_IRQ);
    ks_set_irq_action(handler_operation_checked);
    static const uint8_t priorities[WORKERS] = {4, 5, 5, 6};
    for (int i = 0; i < WORKERS; i++) {
        worker_pids[i] = thread_create(worker_stacks[i], WORKER_STACK, priorities[i], THREAD_CREATE_WOUT_YIELD,
                                       worker, nullptr, "worker");
    }
    soak_pids[WORKERS] = thread_getpid();
    for (int i = 0; i < WORKERS; i++) {
        soak_pids[i] = worker_pids[i];
    }
    while (operations < SOAK_OPERATIONS && !failed) {
        ktimer_sleep_us(5000);
    }
    /* the workers finish their last call within their timeouts */
    ktimer_sleep_us(5000);
    ks_set_irq_action(nullptr);
    const uint32_t left = sema_count(&sema);
    const uint32_t queued = mbox_avail(&box);
    print_str("soak: operations ");
    print_u32_dec(operations);
    print_str("\n");
    if (posts != takes + left) {
        fail("semaphore units lost or made up", nullptr);
    }
    if (puts != gets + queued) {
        fail("mailbox messages lost or made up", nullptr);
    }
    if (!failed) {
        print_str("soak: every check held\n");
    }
}
