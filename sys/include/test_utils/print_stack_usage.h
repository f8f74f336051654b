/*
 * Stack usage report of an ending thread, one JSON line on the console.
 */
#ifndef TEST_UTILS_PRINT_STACK_USAGE_H
#define TEST_UTILS_PRINT_STACK_USAGE_H

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Prints the used part of the thread stack at @p stack (its lowest address)
 * of @p max_size bytes, named @p name. The stack must have been prepared for
 * measurement. Prints nothing when the running thread's stack is smaller
 * than a tiny stack.
 */
void print_stack_usage_metric(const char *name, void *stack, unsigned int max_size);

#ifdef __cplusplus
}
#endif

#endif /* TEST_UTILS_PRINT_STACK_USAGE_H */
