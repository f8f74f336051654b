/*
 * No stack report: an application's threads end without the JSON line the
 * tests read. Linked into an application's image in place of the report
 * (both of its entry points, so that nothing pulls the report in).
 */
#include "test_utils/print_stack_usage.h"

extern "C" {

struct _thread;

/* the kernel's call at the end of every thread, where it has one */
void sched_thread_exit_hook(struct _thread *thread);

void print_stack_usage_metric(const char *name, void *stack, unsigned int max_size)
{
    (void)name;
    (void)stack;
    (void)max_size;
}

void sched_thread_exit_hook(struct _thread *thread)
{
    (void)thread;
}

} // extern "C"
