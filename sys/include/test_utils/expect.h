/*
 * expect: a check of a test that stays in every build. A failed check
 * prints where it is and panics.
 */
#ifndef TEST_UTILS_EXPECT_H
#define TEST_UTILS_EXPECT_H

#include "fmt.h"
#include "kernel_defines.h"
#include "panic.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Report the failed check at `file`:`line` and panic. */
NORETURN static inline void test_utils_expect_failure(const char *file, unsigned line)
{
    print_str(file);
    print_str(":");
    print_u32_dec(line);
    print_str(" => failed condition\n");
    core_panic(PANIC_EXPECT_FAIL, "CONDITION FAILED.");
}

/** Panic with the source position when `cond` is false. */
#define expect(cond) (likely(cond) ? (void)0 : test_utils_expect_failure(__FILE__, __LINE__))

#ifdef __cplusplus
}
#endif

#endif /* TEST_UTILS_EXPECT_H */
