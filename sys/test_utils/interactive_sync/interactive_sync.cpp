/*
 * Start synchronisation: the test waits on the console for "s". "r" is
 * answered with "READY" so the other end can tell the device is up; line
 * ends get no answer, so "r\r\n" gives one line back.
 */
#include "test_utils/interactive_sync.h"

#include <stdio.h>

#include "auto_init.h"

void test_utils_interactive_sync(void)
{
    char c = '\0'; /* nothing read yet: the help text comes first */
    for (;;) {
        if (c == 'r') {
            puts("READY");
        }
        else if (c != '\n' && c != '\r') {
            puts("Help: Press s to start test, r to print it is ready");
        }
        c = (char)getchar();
        if (c == 's') {
            puts("START");
            return;
        }
    }
}

AUTO_INIT(test_utils_interactive_sync, AUTO_INIT_PRIO_MOD_TEST_UTILS_INTERACTIVE_SYNC);
