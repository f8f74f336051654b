/*
 * State of the host stand-ins, and a console output that records what is
 * written to it.
 */
#include <stdlib.h>
#include <string>

#include "fakes.h"
#include "mutex.h"
#include "stdio_base.h"

void (*fake_mutex_block_hook)(mutex_t *mutex);
unsigned int fake_mutex_lock_calls;
std::string fake_console_out;
std::string fake_console_in;

void mutex_lock(mutex_t *mutex)
{
    fake_mutex_lock_calls++;
    if (mutex->locked) {
        if (!fake_mutex_block_hook) {
            abort(); /* the reader would sleep for ever */
        }
        fake_mutex_block_hook(mutex);
    }
    /* either it was free, or the waker handed it over */
    mutex->locked = true;
}

void mutex_unlock(mutex_t *mutex)
{
    mutex->locked = false;
}

ssize_t stdio_write(const void *buffer, size_t len)
{
    fake_console_out.append(static_cast<const char *>(buffer), len);
    return (ssize_t)len;
}

ssize_t stdio_read(void *buffer, size_t count)
{
    if (count == 0) {
        return 0;
    }
    if (fake_console_in.empty()) {
        abort(); /* the reader would wait for ever */
    }
    /* like the console: whatever is queued, up to count */
    const size_t n = count < fake_console_in.size() ? count : fake_console_in.size();
    fake_console_in.copy(static_cast<char *>(buffer), n);
    fake_console_in.erase(0, n);
    return (ssize_t)n;
}
