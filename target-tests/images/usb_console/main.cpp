/*
 * The console on the USB serial port and UART0 together: after the start
 * handshake it echoes every line it reads, prefixed, on both; "burst N"
 * prints N digits (0123456789 over and over) and then "burst done"; "q" ends it.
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
        if (strncmp(line, "burst ", 6) == 0) {
            long n = 0;
            for (const char *p = line + 6; *p >= '0' && *p <= '9'; p++) {
                n = 10 * n + (*p - '0');
            }
            char chunk[10];
            for (long i = 0; i < n; i += (long)sizeof(chunk)) {
                const long len = n - i < (long)sizeof(chunk) ? n - i : (long)sizeof(chunk);
                for (long k = 0; k < len; k++) {
                    chunk[k] = (char)('0' + (i + k) % 10);
                }
                (void)stdio_write(chunk, (size_t)len);
            }
            print_str("\nburst done\n");
            used = 0;
            continue;
        }
        print_str("echo: ");
        print_str(line);
        print_str("\n");
        used = 0;
    }
}
