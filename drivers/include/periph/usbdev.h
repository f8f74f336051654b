/*
 * The RP2040's USB controller in device mode, full speed: endpoint buffers in
 * the controller's RAM, buffer control, double buffering, bus reset, suspend
 * and resume, its interrupt. The layer above (sys/usb) gets the events in
 * interrupt context and answers them through the endpoint functions.
 *
 * Endpoint addresses are USB's: bit 7 set for IN (device to host).
 */
#ifndef PERIPH_USBDEV_H
#define PERIPH_USBDEV_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define USBDEV_EP_IN       (0x80U)
#define USBDEV_EP0_SIZE    (64U)  /**< control endpoint packet size */
#define USBDEV_MAX_PACKET  (64U)  /**< largest bulk or interrupt packet at full speed */
#define USBDEV_EP_NUMOF    (4U)   /**< endpoints 0..3 are served */

/** Endpoint types as in an endpoint descriptor's bmAttributes. */
typedef enum {
    USBDEV_EP_CONTROL = 0,
    USBDEV_EP_ISOCHRONOUS = 1,
    USBDEV_EP_BULK = 2,
    USBDEV_EP_INTERRUPT = 3,
} usbdev_ep_type_t;

/** What the controller reports, each in interrupt context. */
typedef struct {
    void (*bus_reset)(void);                     /**< the host reset the bus: address 0, nothing configured */
    void (*setup)(const uint8_t *setup);         /**< a SETUP packet (8 bytes) on endpoint 0 */
    /** A buffer of @p ep_addr is done: for OUT @p data holds the @p len bytes received. */
    void (*ep_done)(uint8_t ep_addr, const volatile uint8_t *data, uint16_t len);
    void (*suspend)(void);
    void (*resume)(void);
} usbdev_events_t;

/**
 * Starts PLL_USB and clk_usb (48 MHz), takes the controller out of reset,
 * clears its RAM, sets up endpoint 0 and shows the device on the bus (the
 * pull-up); VBUS is taken as present.
 */
void usbdev_init(const usbdev_events_t *events);

/** The device's address from now on (after SET_ADDRESS's status stage). */
void usbdev_set_address(uint8_t address);

/**
 * Opens endpoint @p ep_addr (1..USBDEV_EP_NUMOF-1) with a buffer of
 * @p max_packet bytes, two when @p double_buffered. Its data toggle starts at
 * DATA0.
 */
void usbdev_ep_open(uint8_t ep_addr, usbdev_ep_type_t type, uint16_t max_packet,
                    bool double_buffered);

/** Closes every endpoint but 0 and frees their buffers. */
void usbdev_ep_close_all(void);

/** Buffers of @p ep_addr that can take a transfer now (0, 1 or 2). */
unsigned usbdev_ep_free(uint8_t ep_addr);

/**
 * Hands the controller one buffer of @p ep_addr: IN copies @p len bytes of
 * @p data into it and sends them at the host's next IN; OUT receives up to
 * @p len bytes (@p data unused). Call with interrupts masked or from the
 * events.
 *
 * @return 0, or -1 when no buffer is free or the endpoint is not open
 */
int usbdev_ep_start(uint8_t ep_addr, const uint8_t *data, uint16_t len);

/** Stalls (or un-stalls, with the toggle back at DATA0) @p ep_addr; endpoint 0 stalls until the next SETUP. */
void usbdev_ep_stall(uint8_t ep_addr, bool stall);

/** Whether @p ep_addr is stalled. */
bool usbdev_ep_stalled(uint8_t ep_addr);

/** Whether the controller is open and the host has not suspended the bus. */
bool usbdev_active(void);

#ifdef __cplusplus
}
#endif

#endif /* PERIPH_USBDEV_H */
