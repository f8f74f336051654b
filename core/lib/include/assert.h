/*
 * Assertions of the kernel. This header takes the place of the C library's:
 * a failed assert prints the address it was called from and panics.
 *
 * Deliberately without an include guard, like the C library's: including it
 * again after changing NDEBUG redefines assert. A build with DEVELHELP keeps
 * assertions even where NDEBUG is set (as CMake's release configurations do).
 */
#include "kernel_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Print the caller's return address (find the failed assertion with it in
 * the image's line table) and panic with PANIC_ASSERT_FAIL.
 */
NORETURN void _assert_panic(void);

#ifdef __cplusplus
}
#endif

#undef assert
#if defined(NDEBUG) && !defined(DEVELHELP)
/* not evaluated, but seen: a value only an assertion checks is still used */
#define assert(cond) ((void)sizeof(!(cond)))
#else
#define assert(cond) (likely(cond) ? (void)0 : _assert_panic())
#endif

#if !defined(__cplusplus) && !defined(static_assert)
#define static_assert _Static_assert
#endif
