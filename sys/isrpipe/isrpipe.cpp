/*
 * ISR pipe. A wake-up is never lost: a byte stored between the reader's
 * empty check and its lock leaves the mutex unlocked, so the lock returns at
 * once and the next pass finds the byte.
 */
#include "isrpipe.h"

#include "mutex.h"
#include "tsrb.h"

int isrpipe_write_one(isrpipe_t *isrpipe, uint8_t c)
{
    const int res = tsrb_add_one(&isrpipe->tsrb, c);
    /* wake the reader even when full: it then finds a full buffer to read */
    mutex_unlock(&isrpipe->mutex);
    return res;
}

int isrpipe_read(isrpipe_t *isrpipe, uint8_t *buffer, size_t count)
{
    /* nothing asked for: waiting could only end in another empty pass */
    if (count == 0) {
        return 0;
    }
    for (;;) {
        const int res = tsrb_get(&isrpipe->tsrb, buffer, count);
        if (res > 0) {
            return res;
        }
        mutex_lock(&isrpipe->mutex);
    }
}
