/*
 * The console on the USB serial port and UART0 together: after the start
 * handshake it echoes every line it reads, prefixed, on both; "q" ends it.
 */
#include <string.h>

#include "fmt.h"
#include "stdio_base.h"

int main(void)
{
    print_str("usb_console: echo\n");
    char line[128];
    size_t used = 0;
    for (;;) {
        char c;
        (void)stdio_read(&c, 1);
        if (c == '\r') {
            continue;
        }
        if (c != '\n' && used < sizeof(line) - 1) {
            line[used++] = c;
            continue;
        }
        line[used] = '\0';
        if (strcmp(line, "q") == 0) {
            print_str("TEST SUCCEEDED\n");
            return 0;
        }
        print_str("echo: ");
        print_str(line);
        print_str("\n");
        used = 0;
    }
}
