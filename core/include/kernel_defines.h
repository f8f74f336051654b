/*
 * Small language helpers shared by the kernel and the drivers.
 */
#ifndef KERNEL_DEFINES_H
#define KERNEL_DEFINES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Number of elements of an array (not of a pointer). */
#ifndef ARRAY_SIZE
#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
#endif

/** The structure of type `type` whose member `member` lives at `ptr`. */
#ifndef container_of
#define container_of(ptr, type, member) \
    ((type *)(void *)((char *)(uintptr_t)(ptr) - offsetof(type, member)))
#endif

/** Branch hints: the condition is expected to be true / false. */
#define likely(x)   __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)

/** A function that never returns to its caller. */
#define NORETURN __attribute__((noreturn))

#ifdef __cplusplus
}
#endif

#endif /* KERNEL_DEFINES_H */
