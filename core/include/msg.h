/*
 * Messages between threads: a message is a small record copied from the
 * sender to the receiver. A thread receives from its own queue, which it
 * sets up with msg_init_queue (without one, a send waits until the
 * receiver takes the message). Senders waiting on a full queue, or on a
 * receiver without one, queue by priority in the receiver's msg_waiters,
 * first come first served among equals. A send and wait for the reply
 * (msg_send_receive) completes when the receiver answers with msg_reply.
 */
#ifndef MSG_H
#define MSG_H

#include <stdint.h>

#include "kernel_types.h"
#include "ktimer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    kernel_pid_t sender_pid; /**< id of the sending thread */
    uint16_t type;           /**< meaning of the message, chosen by the user */
    union {
        void *ptr;           /**< pointer content */
        uint32_t value;      /**< value content */
    } content;
} msg_t;

/** sender_pid of a message sent from an interrupt handler. */
#define KERNEL_PID_ISR (KERNEL_PID_LAST + 1)

/**
 * Give the calling thread a queue of `num` messages in `array` (a power of
 * two; the array lives as long as the thread). Returns 0, or -EINVAL for a
 * size that is not a power of two.
 */
int msg_init_queue(msg_t *array, unsigned num);

/**
 * Send `m` to thread `to`: straight into its receive if it waits in one,
 * else into its queue, else wait at most `timeout` µs for room. Returns 0
 * when delivered, -ESRCH when there is no thread `to`, -EAGAIN
 * (KTIMER_NO_WAIT and no room), -ETIMEDOUT. From a handler only with
 * KTIMER_NO_WAIT, which never blocks. Sets m->sender_pid.
 */
int msg_send(msg_t *m, kernel_pid_t to, uint32_t timeout);

/**
 * Receive the next message into `m`, waiting at most `timeout` µs. Returns
 * 0, -EAGAIN (KTIMER_NO_WAIT, nothing there), -ETIMEDOUT. Thread context.
 */
int msg_receive(msg_t *m, uint32_t timeout);

/**
 * Send `m` to `to` and wait for its reply, which is written to `reply`
 * (it may be `m`); `timeout` covers both the delivery and the reply.
 * Returns 0 with the reply, -ESRCH, -EINVAL for a send to oneself,
 * -ETIMEDOUT. Thread context.
 */
int msg_send_receive(msg_t *m, msg_t *reply, kernel_pid_t to, uint32_t timeout);

/**
 * Answer the message `m`, received from a thread waiting in
 * msg_send_receive, with `reply`. Returns 0, -ESRCH when the sender no
 * longer exists, -EINVAL when it does not wait for a reply (any more).
 * From threads and handlers.
 */
int msg_reply(msg_t *m, msg_t *reply);

/** Number of messages waiting in the caller's queue. */
unsigned msg_avail(void);

#ifdef __cplusplus
}
#endif

#endif /* MSG_H */
