/*
 * Four threads in four states for the debugger: main runs, "waiter" waits
 * on a mutex, "sleeper" was created sleeping, "worker" is runnable but less
 * important than main, so it has not run yet. main then stops in
 * gdb_threads_ready() (a breakpoint's place) and returns: the stack report
 * of its end lists the three threads still alive.
 */
#include "fmt.h"
#include "mutex.h"
#include "thread.h"

namespace {

char waiter_stack[THREAD_STACKSIZE_DEFAULT];
char sleeper_stack[THREAD_STACKSIZE_DEFAULT];
char worker_stack[THREAD_STACKSIZE_DEFAULT];
mutex_t never_unlocked = MUTEX_INIT_LOCKED;

/* Its own frame between the thread's entry and the lock, for the backtrace. */
__attribute__((noinline)) void waiter_blocks(mutex_t *mutex)
{
    mutex_lock(mutex);
    print_str("waiter: unlocked\n");
}

void *waiter_fn(void *)
{
    waiter_blocks(&never_unlocked);
    return nullptr;
}

void *sleeper_fn(void *)
{
    print_str("sleeper: woken\n");
    return nullptr;
}

void *worker_fn(void *)
{
    print_str("worker: runs\n");
    return nullptr;
}

} // namespace

extern "C" __attribute__((noinline)) void gdb_threads_ready(void)
{
    __asm__ volatile("" : : : "memory");
}

int main(void)
{
    const uint8_t more_important = THREAD_PRIORITY_MAIN - 1;
    const uint8_t less_important = THREAD_PRIORITY_MAIN + 1;
    thread_create(waiter_stack, sizeof(waiter_stack), more_important, THREAD_CREATE_STACKTEST,
                  waiter_fn, nullptr, "waiter");
    thread_create(sleeper_stack, sizeof(sleeper_stack), more_important,
                  THREAD_CREATE_SLEEPING | THREAD_CREATE_STACKTEST, sleeper_fn, nullptr, "sleeper");
    thread_create(worker_stack, sizeof(worker_stack), less_important, THREAD_CREATE_STACKTEST,
                  worker_fn, nullptr, "worker");
    print_str("gdb_threads: four threads\n");
    gdb_threads_ready();
    return 0;
}
