/*
 * Entry of the main thread. This is the system's one C source: C++ does not
 * allow a program to call main, C does.
 */
#include <stddef.h>
#include <stdio.h>

#include "auto_init.h"
#include "kernel_init.h"

int main(void);

void *main_trampoline(void *arg)
{
    (void)arg;

    auto_init();
    puts(CONFIG_BOOT_MSG_STRING);
    main();

    return NULL;
}
