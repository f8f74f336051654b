/*
 * The USB device of this system: one CDC-ACM function (a serial port on the
 * host: /dev/ttyACM0, COMn), its descriptors and the standard requests.
 *
 * Received bytes go into the ISR pipe given at start; while it has no room for
 * a whole packet the OUT endpoint is not re-armed (the host waits, nothing is
 * lost) until usb_cdc_acm_rx_resume(). Bytes to send wait in a ring buffer of
 * USB_CDC_ACM_TX_BUFSIZE bytes and go out while the host has DTR set; without
 * DTR they are kept there (bounded: what does not fit is refused).
 *
 * A host that opens the port at 1200 baud and then drops DTR reboots the chip
 * into the boot ROM's USB mode (BOOTSEL), through the ROM's reset_usb_boot.
 */
#ifndef USB_CDC_ACM_H
#define USB_CDC_ACM_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "isrpipe.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Size of the send ring buffer; a power of two. */
#ifndef USB_CDC_ACM_TX_BUFSIZE
#define USB_CDC_ACM_TX_BUFSIZE (1024)
#endif

/** The line rate that, with DTR then dropped, asks for a reboot into BOOTSEL. */
#define USB_CDC_ACM_REBOOT_BAUD (1200U)

/** Starts the controller and the device; received bytes go to @p rx_pipe. */
void usb_cdc_acm_init(isrpipe_t *rx_pipe);

/** Queues up to @p len bytes without blocking; returns how many were taken. */
size_t usb_cdc_acm_write(const uint8_t *data, size_t len);

/** Bytes queued and not yet taken by the host. */
size_t usb_cdc_acm_pending(void);

/** Whether the host is configured and has DTR set (a terminal has the port open). */
bool usb_cdc_acm_dtr(void);

/** Counts IN packets the host has taken; it moves while the host reads. */
uint32_t usb_cdc_acm_tx_packets(void);

/** The host's line rate (SET_LINE_CODING); 115200 until it sets one. */
uint32_t usb_cdc_acm_baud(void);

/** Re-arms reception once the reader has made room in the pipe; threads only. */
void usb_cdc_acm_rx_resume(void);

/** Reboots into the boot ROM's USB mode through its reset_usb_boot; does not return. */
void usb_reboot_to_bootsel(void) __attribute__((noreturn));

/** Looks @p code up in the boot ROM's function table; NULL when absent. */
void *bootrom_func_lookup(uint16_t code);

#ifdef __cplusplus
}
#endif

#endif /* USB_CDC_ACM_H */
