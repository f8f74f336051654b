/*
 * The inter-core FIFOs: two queues of 8 words in the SIO, one each way.
 *
 * Either core pushes into its TX FIFO (the other core's RX) and pops its RX
 * FIFO. The blocking calls sleep in WFE; each push and pop ends with SEV, so
 * the other core, waiting for a word or for room, looks again.
 *
 * On core 0 the words from core 1 can feed a mailbox (sio_fifo_rx_mbox): the
 * SIO_IRQ_PROC0 handler moves every word into it as a message of type
 * SIO_FIFO_MSG_TYPE, so a thread blocks in sio_fifo_receive until core 1
 * sends. When the mailbox is full the handler leaves the words in the FIFO
 * and masks its line; the next sio_fifo_receive unmasks it. Core 1 then
 * finds the FIFO full and waits (sio_fifo_push) or is refused
 * (sio_fifo_try_push): nothing is lost on the way.
 *
 * A write to a full FIFO (bypassing these calls) is lost and sets WOF in the
 * writer's FIFO_ST; a read of an empty one sets ROE in the reader's. The
 * words already queued stay. sio_fifo_take_errors reads and clears both.
 */
#ifndef SIO_FIFO_H
#define SIO_FIFO_H

#include <stdbool.h>
#include <stdint.h>

#include "mbox.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Type of the messages the core-0 handler puts into the mailbox. */
#define SIO_FIFO_MSG_TYPE (0x5f1fU)
/** Type of the message that says core 1 halted after a panic or fault. */
#define SIO_FIFO_MSG_CORE1_FAILED (0x5f1eU)

/** Push `word` into this core's TX FIFO, waiting (WFE) while it is full. */
void sio_fifo_push(uint32_t word);

/** Push `word` if there is room: 0, or -EAGAIN (nothing written). */
int sio_fifo_try_push(uint32_t word);

/** Pop a word from this core's RX FIFO, waiting (WFE) while it is empty.
 *  Not on core 0 while the FIFO feeds a mailbox. */
uint32_t sio_fifo_pop(void);

/** Pop a word into `*word` if there is one: 0, or -EAGAIN. */
int sio_fifo_try_pop(uint32_t *word);

/** Empty this core's RX FIFO; returns the number of words dropped. */
unsigned sio_fifo_drain(void);

/** This core's WOF and ROE bits (SIO_FIFO_ST_WOF_Msk, _ROE_Msk), cleared
 *  by the call; with a mailbox fed, those the handler has seen too. */
uint32_t sio_fifo_take_errors(void);

/**
 * Core 0: feed `mbox` with the words core 1 sends, from the SIO_IRQ_PROC0
 * handler (NVIC line 15, enabled here). NULL stops the feed and masks the
 * line. Before core 1 is launched, the words in the FIFO are its boot ROM's
 * and are dropped. Returns 0, -EPERM on core 1, -EINVAL for an uninitialised mailbox.
 */
int sio_fifo_rx_mbox(mbox_t *mbox);

/**
 * Core 0, thread: take the next word from core 1 through the mailbox fed by
 * sio_fifo_rx_mbox, waiting at most `timeout` µs (KTIMER_NO_WAIT,
 * KTIMER_FOREVER). Returns 0 with the word in `*word`, or what mbox_get
 * returns (-EAGAIN, -ETIMEDOUT), -EINVAL without a mailbox fed, -EPIPE
 * when core 1 halted after a panic or fault (after its last word). Reading
 * the mailbox through this call lets the handler go on after it was full.
 */
int sio_fifo_receive(uint32_t *word, uint32_t timeout);

/** Words the core-0 handler has moved into the mailbox since the launch. */
uint32_t sio_fifo_received(void);

/* For the multicore module: the launch restarts the counts that place
 * core 1's end marker; core 1, failing, sends the marker and says true, or
 * false when no feed would take it. */
void _sio_fifo_restart(void);
bool _sio_fifo_core1_failed(void);

/** True while the FIFO feed is paused on a full mailbox (line masked). */
bool sio_fifo_rx_stalled(void);

#ifdef __cplusplus
}
#endif

#endif /* SIO_FIFO_H */
