/*
 * Entry of the main thread. This is the system's one C source: C++ does not
 * allow a program to call main, C does.
 */
#include <stddef.h>

#include "auto_init.h"
#include "fmt.h"
#include "kernel_init.h"

int main(void);

void *main_trampoline(void *arg)
{
    (void)arg;

    auto_init();
    print_str(CONFIG_BOOT_MSG_STRING "\n");
    main();

    return NULL;
}
