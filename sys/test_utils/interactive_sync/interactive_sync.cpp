/*
 * Start synchronisation: the test waits on the console for "s". "r" is
 * answered with "READY" so the other end can tell the device is up; line
 * ends get no answer, so "r\r\n" gives one line back. It reads the console
 * directly, one byte at a time, so that an image needs none of the C
 * library's streams for it; bytes after the "s" stay in the console's pipe.
 */
#include "test_utils/interactive_sync.h"

#include "auto_init.h"
#include "fmt.h"
#include "stdio_base.h"

void test_utils_interactive_sync(void)
{
    char c = '\0'; /* nothing read yet: the help text comes first */
    for (;;) {
        if (c == 'r') {
            print_str("READY\n");
        }
        else if (c != '\n' && c != '\r') {
            print_str("Help: Press s to start test, r to print it is ready\n");
        }
        (void)stdio_read(&c, 1); /* waits for a byte; never end of file */
        if (c == 's') {
            print_str("START\n");
            return;
        }
    }
}

AUTO_INIT(test_utils_interactive_sync, AUTO_INIT_PRIO_MOD_TEST_UTILS_INTERACTIVE_SYNC);
