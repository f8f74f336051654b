/*
 * expect: a check of a test that stays in every build. A failed check
 * prints where it is and panics.
 */
#ifndef TEST_UTILS_EXPECT_H
#define TEST_UTILS_EXPECT_H

#include <stdio.h>

#include "kernel_defines.h"
#include "panic.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Report the failed check at `file`:`line` and panic. */
NORETURN static inline void _expect_failure(const char *file, unsigned line)
{
    printf("%s:%u => failed condition\n", file, line);
    core_panic(PANIC_EXPECT_FAIL, "CONDITION FAILED.");
}

/** Panic with the source position when `cond` is false. */
#define expect(cond) (likely(cond) ? (void)0 : _expect_failure(__FILE__, __LINE__))

#ifdef __cplusplus
}
#endif

#endif /* TEST_UTILS_EXPECT_H */
