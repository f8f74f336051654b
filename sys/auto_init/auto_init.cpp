/*
 * The auto-init table and its runner.
 */
#include <stddef.h>
#include <stdint.h>

#include "auto_init.h"
#include "xfa.h"

XFA_INIT_CONST(auto_init_module_t, auto_init_xfa);

extern "C" void auto_init(void)
{
    /* The markers are zero-length objects to the compiler; hide where the
     * pointer comes from so that it does not reason about their bounds. */
    const auto_init_module_t *table = auto_init_xfa;
    __asm__("" : "+r"(table));

    const size_t count = XFA_LEN(auto_init_module_t, auto_init_xfa);
    for (size_t i = 0; i < count; ++i) {
        table[i].init();
    }
}
