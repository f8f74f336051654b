/*
 * Failed assertion: the caller's address is the only clue to which one.
 */
#include <stdint.h>
#include <stdio.h>

#include "assert.h"
#include "panic.h"

extern "C" {

/* noinline: the return address must be the one behind the failed assert's
 * call, with bit 0 set as the core keeps it for Thumb code. */
__attribute__((noinline)) void _assert_panic(void)
{
    const auto caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    printf("%x\n", static_cast<unsigned>(caller));
    core_panic(PANIC_ASSERT_FAIL, "FAILED ASSERTION.");
}

} // extern "C"
