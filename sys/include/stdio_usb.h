/*
 * Console on the USB CDC-ACM port, or on it and UART0 together (built with
 * STDIO_USB_AND_UART): input from either lands in one ISR pipe, output goes
 * to both.
 *
 * Output while no host has the port open (DTR clear) is kept in the USB
 * send buffer (USB_CDC_ACM_TX_BUFSIZE bytes) and reaches the host once it
 * sets DTR; what does not fit is dropped, and the writer never blocks for
 * it. With DTR set a writer that finds the buffer full waits for the host,
 * but only while the host takes packets: after STDIO_USB_STALL_US without
 * one the rest of the write is dropped, and later writes do not wait again
 * until the host takes a packet, so a host that never reads cannot block a
 * printing thread for ever. What the buffer holds is never dropped.
 */
#ifndef STDIO_USB_H
#define STDIO_USB_H

#include "isrpipe.h"
#include "stdio_base.h"
#include "usb_cdc_acm.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Receive pipe size; a power of two, at least two packets (128). */
#ifndef STDIO_USB_RX_BUFSIZE
#define STDIO_USB_RX_BUFSIZE (256)
#endif

/** How long a writer waits for a host that has DTR set but takes nothing. */
#ifndef STDIO_USB_STALL_US
#define STDIO_USB_STALL_US (100000U)
#endif

/** The console's receive pipe (USB, and UART0 when both are the console). */
extern isrpipe_t stdio_usb_isrpipe;

#ifdef __cplusplus
}
#endif

#endif /* STDIO_USB_H */
