/*
 * An auto-init entry written in C: modules of either language add to the
 * same table. The entry reads the table through its declared markers and
 * prints how many entries it holds.
 */
#include <stdio.h>

#include "auto_init.h"

XFA_USE_CONST(auto_init_module_t, auto_init_xfa);

void kt_init_early(void);

void kt_init_early(void)
{
    printf("auto_init: 0100 of %u\n", (unsigned)XFA_LEN(auto_init_module_t, auto_init_xfa));
}

AUTO_INIT(kt_init_early, 0100);
