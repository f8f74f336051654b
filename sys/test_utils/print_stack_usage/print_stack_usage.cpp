/*
 * Stack usage report: one JSON line, printed without the heap or the C
 * library's formatter on the very stack it measures. It names the ending
 * thread first, then every other thread still alive, in the order of their
 * ids.
 */
#include "test_utils/print_stack_usage.h"

#include "fmt.h"
#include "irq.h"
#include "sched.h"
#include "thread.h"

namespace {

/* Smaller stacks cannot afford the report itself. */
constexpr unsigned int MIN_SIZE = THREAD_STACKSIZE_TINY;

void print_entry(const char *name, void *stack, unsigned int max_size)
{
    const unsigned int free = (unsigned int)thread_measure_stack_free((const char *)stack);

    print_str("{ \"name\": \"");
    print_str(name);
    print_str("\", \"stack_size\": ");
    print_u32_dec(max_size);
    print_str(", \"stack_used\": ");
    print_u32_dec(max_size - free);
    print_str("}");
}

} // namespace

extern "C" {

void print_stack_usage_metric(const char *name, void *stack, unsigned int max_size)
{
    const thread_t *me = thread_get_active();

    if ((unsigned int)me->stack_size < MIN_SIZE) {
        return;
    }
    print_str("{ \"threads\": [");
    print_entry(name, stack, max_size);
    for (kernel_pid_t pid = KERNEL_PID_FIRST; pid <= KERNEL_PID_LAST; pid++) {
        /* the table changes only with interrupts masked: read each entry so */
        const unsigned state = irq_disable();
        const thread_t *other = (const thread_t *)sched_threads[pid];
        irq_restore(state);
        if (other == nullptr || other == me) {
            continue;
        }
        print_str(", ");
        print_entry(other->name, other->stack_start, (unsigned int)other->stack_size);
    }
    print_str("]}\n");
}

/* The kernel's hook at the end of every thread: its stack usage report. */
void sched_thread_exit_hook(thread_t *thread)
{
    print_stack_usage_metric(thread->name, thread->stack_start, static_cast<unsigned int>(thread->stack_size));
}

} // extern "C"
