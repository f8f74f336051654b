/*
 * Message record of the inter-thread message facility. Threads carry a queue
 * of these; no operation of this kernel sends or receives them yet.
 */
#ifndef MSG_H
#define MSG_H

#include <stdint.h>

#include "kernel_types.h"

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

#ifdef __cplusplus
}
#endif

#endif /* MSG_H */
