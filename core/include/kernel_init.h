/*
 * Kernel start-up: early initialisation, the main thread's entry and the
 * hand-over from the reset code to the kernel.
 */
#ifndef KERNEL_INIT_H
#define KERNEL_INIT_H

#include "kernel_defines.h"

#ifdef __cplusplus
extern "C" {
#endif

/** The boot message the main thread prints before it calls main. */
#ifndef CONFIG_BOOT_MSG_STRING
#define CONFIG_BOOT_MSG_STRING "main(): This is KAVU! (Version: " KAVU_VERSION ")"
#endif

/** Creates the main thread and switches to it for good. */
NORETURN void kernel_init(void);

/** Board-level set-up that must run before the kernel: LED, console. */
void early_init(void);

/** Entry function of the main thread: auto-init, boot message, main. */
void *main_trampoline(void *arg);

#ifdef __cplusplus
}
#endif

#endif /* KERNEL_INIT_H */
