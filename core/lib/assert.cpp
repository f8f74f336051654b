/*
 * Failed assertion: the caller's address is the only clue to which one.
 */
#include <stdint.h>

#include "assert.h"
#include "fmt.h"
#include "multicore.h"
#include "panic.h"

extern "C" {

#pragma weak multicore_core1_assert_failed /* linked with the multicore code only */

/* noinline: the return address must be the one behind the failed assert's
 * call, with bit 0 set as the core keeps it for Thumb code. */
__attribute__((noinline)) void _assert_panic(void)
{
    const auto caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    if (multicore_core_id() != 0 && multicore_core1_assert_failed != nullptr) {
        multicore_core1_assert_failed(static_cast<uint32_t>(caller));
    }
    /* Eight digits: code runs from flash (0x10000000 up) or RAM (0x20000000
     * up), so no caller address has a leading zero to drop. */
    print_u32_hex(static_cast<uint32_t>(caller));
    print_str("\n");
    core_panic(PANIC_ASSERT_FAIL, "FAILED ASSERTION.");
}

} // extern "C"
