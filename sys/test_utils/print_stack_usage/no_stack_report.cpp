/*
 * No stack report: an application's threads end without the JSON line the
 * tests read. Linked into an application's image in place of the report.
 */
#include "test_utils/print_stack_usage.h"

void print_stack_usage_metric(const char *name, void *stack, unsigned int max_size)
{
    (void)name;
    (void)stack;
    (void)max_size;
}
