/*
 * ISR pipe: a ring buffer that interrupt handlers fill without blocking and
 * a thread drains, sleeping while it is empty. The mutex is only a wake-up
 * signal: unlocked means a byte may have arrived since the reader last found
 * the buffer empty.
 */
#ifndef ISRPIPE_H
#define ISRPIPE_H

#include <stddef.h>
#include <stdint.h>

#include "mutex.h"
#include "tsrb.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    tsrb_t tsrb;   /**< the byte queue */
    mutex_t mutex; /**< wakes the reader */
} isrpipe_t;

/** Static initialiser over the array @p BUF (power-of-two size). */
#define ISRPIPE_INIT(BUF) { TSRB_INIT(BUF), MUTEX_INIT }

/**
 * Queues @p c and wakes the reader; never blocks.
 *
 * @return 0, or -1 when the pipe is full (the byte is dropped; the reader is
 *         woken anyway)
 */
int isrpipe_write_one(isrpipe_t *isrpipe, uint8_t c);

/**
 * Moves up to @p count bytes to @p buffer, blocking while the pipe is empty.
 * Threads only.
 *
 * @return the number of bytes moved: at least 1, or 0 when @p count is 0
 */
int isrpipe_read(isrpipe_t *isrpipe, uint8_t *buffer, size_t count);

#ifdef __cplusplus
}
#endif

#endif /* ISRPIPE_H */
