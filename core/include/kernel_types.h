/*
 * Basic kernel types: thread ids and their range.
 */
#ifndef KERNEL_TYPES_H
#define KERNEL_TYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Maximum number of threads that exist at the same time. */
#define MAXTHREADS 32

/** Thread id: the thread's index in the thread table. */
typedef int16_t kernel_pid_t;

/** No thread. */
#define KERNEL_PID_UNDEF 0
/** Lowest valid thread id. */
#define KERNEL_PID_FIRST (KERNEL_PID_UNDEF + 1)
/** Highest valid thread id. */
#define KERNEL_PID_LAST  (KERNEL_PID_FIRST + MAXTHREADS - 1)

#ifdef __cplusplus
}
#endif

#endif /* KERNEL_TYPES_H */
