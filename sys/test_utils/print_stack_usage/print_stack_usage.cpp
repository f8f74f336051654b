/*
 * Stack usage report: one JSON line, printed without the heap or the C
 * library's formatter on the very stack it measures.
 */
#include "test_utils/print_stack_usage.h"

#include "fmt.h"
#include "thread.h"

namespace {

/* Smaller stacks cannot afford the report itself. */
constexpr unsigned int MIN_SIZE = THREAD_STACKSIZE_TINY;

} // namespace

extern "C" {

void print_stack_usage_metric(const char *name, void *stack, unsigned int max_size)
{
    const unsigned int free = (unsigned int)thread_measure_stack_free((const char *)stack);

    if ((unsigned int)thread_get_active()->stack_size < MIN_SIZE) {
        return;
    }
    print_str("{ \"threads\": [{ \"name\": \"");
    print_str(name);
    print_str("\", \"stack_size\": ");
    print_u32_dec(max_size);
    print_str(", \"stack_used\": ");
    print_u32_dec(max_size - free);
    print_str("}]}\n");
}

/* The kernel's hook at the end of every thread: its stack usage report. */
void sched_thread_exit_hook(thread_t *thread)
{
    print_stack_usage_metric(thread->name, thread->stack_start, static_cast<unsigned int>(thread->stack_size));
}

} // extern "C"
