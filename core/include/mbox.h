/*
 * Mailbox: a bounded queue of messages (msg_t) between any threads and
 * handlers. Readers wait while it is empty, writers while it is full, each
 * in priority order, first come first served among equals. A put hands the
 * message straight to a waiting reader.
 */
#ifndef MBOX_H
#define MBOX_H

#include <stdint.h>

#include "cib.h"
#include "ktimer.h"
#include "list.h"
#include "msg.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Marks an initialised mailbox: a zeroed one is refused (-EINVAL). */
#define MBOX_MAGIC 0x4d424f58UL

typedef struct {
    list_node_t readers; /**< threads waiting for a message */
    list_node_t writers; /**< threads waiting for room */
    msg_t *array;        /**< storage, a power-of-two count of messages */
    cib_t cib;           /**< read and write counts over `array` */
    uint32_t magic;      /**< MBOX_MAGIC once initialised */
} mbox_t;

/** Static initialiser over `array` of `num` messages (a power of two). */
#define MBOX_INIT(array, num) { { NULL }, { NULL }, (array), CIB_INIT(num), MBOX_MAGIC }

/** Initialise over `array` of `num` messages (a power of two); 0 or -EINVAL. */
int mbox_init(mbox_t *mbox, msg_t *array, unsigned num);

/**
 * Put a copy of `m`, waiting at most `timeout` µs for room. Returns 0,
 * -EAGAIN (KTIMER_NO_WAIT and full), -ETIMEDOUT, -EINVAL (uninitialised).
 * From a handler with KTIMER_NO_WAIT, which never blocks.
 */
int mbox_put(mbox_t *mbox, const msg_t *m, uint32_t timeout);

/**
 * Take the oldest message into `m`, waiting at most `timeout` µs. Returns
 * 0, -EAGAIN (KTIMER_NO_WAIT and empty), -ETIMEDOUT, -EINVAL.
 */
int mbox_get(mbox_t *mbox, msg_t *m, uint32_t timeout);

/** Number of messages in the mailbox. */
unsigned mbox_avail(const mbox_t *mbox);

#ifdef __cplusplus
}
#endif

#endif /* MBOX_H */
