/*
 * Thread-safe ring buffer of bytes over a caller-supplied array. Every
 * operation masks interrupts, so producers and consumers may be any mix of
 * threads and interrupt handlers on the one core.
 */
#ifndef TSRB_H
#define TSRB_H

#include <stddef.h>
#include <stdint.h>

#include "irq.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * The ring buffer. @p reads and @p writes count every byte ever taken and
 * stored; they wrap at 2^32, which a power-of-two @p size divides, so the
 * slot sequence runs on without a seam. All @p size slots are usable.
 */
typedef struct tsrb {
    uint8_t *buf;        /**< storage, owned by the creator */
    unsigned int size;   /**< capacity in bytes, a power of two */
    unsigned int reads;  /**< bytes taken out so far */
    unsigned int writes; /**< bytes put in so far */
} tsrb_t;

/** Static initialiser over the array @p BUF, whose size must be a power of two. */
#define TSRB_INIT(BUF) { (BUF), sizeof(BUF), 0, 0 }

/** Number of bytes queued. */
static inline unsigned int tsrb_avail(const tsrb_t *rb)
{
    const unsigned state = irq_disable();
    const unsigned int avail = rb->writes - rb->reads;
    irq_restore(state);
    return avail;
}

/** Number of free slots. */
static inline unsigned int tsrb_free(const tsrb_t *rb)
{
    return rb->size - tsrb_avail(rb);
}

/** Whether no byte is queued. */
static inline int tsrb_empty(const tsrb_t *rb)
{
    const unsigned state = irq_disable();
    const int empty = (rb->reads == rb->writes);
    irq_restore(state);
    return empty;
}

/** Whether all slots are taken. */
static inline int tsrb_full(const tsrb_t *rb)
{
    const unsigned state = irq_disable();
    const int full = (rb->writes - rb->reads) == rb->size;
    irq_restore(state);
    return full;
}

/**
 * Stores @p c.
 *
 * @return 0, or -1 when the buffer is full (the byte is dropped, the buffer
 *         unchanged)
 */
int tsrb_add_one(tsrb_t *rb, uint8_t c);

/**
 * Moves up to @p n queued bytes to @p dst, in queue order.
 *
 * @return the number of bytes moved, 0 .. n
 */
int tsrb_get(tsrb_t *rb, uint8_t *dst, size_t n);

#ifdef __cplusplus
}
#endif

#endif /* TSRB_H */
