/*
 * The USB device: endpoint 0's control transfers (standard requests of USB
 * 2.0 chapter 9, the CDC-ACM class requests of CDC 1.2 / PSTN 1.2), the
 * descriptors, and the CDC-ACM data path. Everything but the thread-side
 * entry points runs in the controller's interrupt.
 *
 * Endpoints: 0 control (64 bytes), 0x81 interrupt IN (notifications, never
 * sent: the host polls it and gets NAK), 0x02 bulk OUT and 0x82 bulk IN, both
 * double buffered, so the host can send or fetch the next packet while the
 * processor handles the last.
 *
 * A request the device does not know, or one it cannot answer (a descriptor
 * that does not exist, a configuration or alternate setting other than ours,
 * an OUT data stage longer than a packet), is answered with a STALL on
 * endpoint 0, which the next SETUP clears. A GET_DESCRIPTOR answer is cut to
 * the host's wLength; when shorter than wLength and a multiple of 64 bytes it
 * ends with a zero-length packet.
 */
#include "usb_cdc_acm.h"

#include <string.h>

#include "irq.h"
#include "periph/usbdev.h"
#include "rp2040_regs.h"
#include "tsrb.h"

static_assert((USB_CDC_ACM_TX_BUFSIZE & (USB_CDC_ACM_TX_BUFSIZE - 1)) == 0,
              "USB_CDC_ACM_TX_BUFSIZE must be a power of two");

namespace {

/* Standard requests (USB 2.0 table 9-4), descriptor types (table 9-5). */
enum : uint8_t {
    REQ_GET_STATUS = 0,
    REQ_CLEAR_FEATURE = 1,
    REQ_SET_FEATURE = 3,
    REQ_SET_ADDRESS = 5,
    REQ_GET_DESCRIPTOR = 6,
    REQ_GET_CONFIGURATION = 8,
    REQ_SET_CONFIGURATION = 9,
    REQ_GET_INTERFACE = 10,
    REQ_SET_INTERFACE = 11,
};
enum : uint8_t { DESC_DEVICE = 1, DESC_CONFIGURATION = 2, DESC_STRING = 3 };
/* CDC PSTN class requests. */
enum : uint8_t {
    CDC_SET_LINE_CODING = 0x20,
    CDC_GET_LINE_CODING = 0x21,
    CDC_SET_CONTROL_LINE_STATE = 0x22,
    CDC_SEND_BREAK = 0x23,
};
constexpr uint8_t REQTYPE_IN = 0x80;
constexpr uint8_t REQTYPE_TYPE_MASK = 0x60;
constexpr uint8_t REQTYPE_STANDARD = 0x00;
constexpr uint8_t REQTYPE_CLASS = 0x20;
constexpr uint8_t REQTYPE_RECIPIENT_MASK = 0x1F;
constexpr uint8_t RECIPIENT_DEVICE = 0;
constexpr uint8_t RECIPIENT_INTERFACE = 1;
constexpr uint8_t RECIPIENT_ENDPOINT = 2;
constexpr uint16_t FEATURE_ENDPOINT_HALT = 0;
constexpr uint16_t FEATURE_DEVICE_REMOTE_WAKEUP = 1;
constexpr uint16_t CONTROL_LINE_DTR = 1U << 0;

constexpr uint8_t EP_NOTIFY = 0x81;
constexpr uint8_t EP_DATA_OUT = 0x02;
constexpr uint8_t EP_DATA_IN = 0x82;
constexpr uint8_t NOTIFY_SIZE = 8;
constexpr uint8_t CONFIGURATION_VALUE = 1;
constexpr uint8_t INTERFACE_COMM = 0;
constexpr uint8_t INTERFACE_DATA = 1;

#define U16(v) (uint8_t)((v) & 0xFF), (uint8_t)((v) >> 8)

/* Test identifiers of an open registry of USB product IDs; a product sold
 * with this firmware takes its own. */
constexpr uint16_t VENDOR_ID = 0x1209;
constexpr uint16_t PRODUCT_ID = 0x0001;

const uint8_t _device_descriptor[18] = {
    18, DESC_DEVICE, U16(0x0200),
    0xEF, 0x02, 0x01, /* miscellaneous class, interface association */
    USBDEV_EP0_SIZE, U16(VENDOR_ID), U16(PRODUCT_ID), U16(0x0100),
    1, 2, 3, /* manufacturer, product, serial number strings */
    1,
};

constexpr uint16_t CONFIG_TOTAL = 9 + 8 + 9 + 5 + 5 + 4 + 5 + 7 + 9 + 7 + 7;
const uint8_t _config_descriptor[CONFIG_TOTAL] = {
    9, DESC_CONFIGURATION, U16(CONFIG_TOTAL), 2, CONFIGURATION_VALUE, 0,
    0x80, 50, /* bus powered, 100 mA */
    /* interface association: the two interfaces are one function */
    8, 0x0B, INTERFACE_COMM, 2, 0x02, 0x02, 0x00, 0,
    /* communication interface: abstract control model */
    9, 0x04, INTERFACE_COMM, 0, 1, 0x02, 0x02, 0x00, 0,
    5, 0x24, 0x00, U16(0x0120),              /* header, CDC 1.20 */
    5, 0x24, 0x01, 0x00, INTERFACE_DATA,     /* call management: none */
    4, 0x24, 0x02, 0x02,                     /* ACM: line coding and control line state */
    5, 0x24, 0x06, INTERFACE_COMM, INTERFACE_DATA, /* union */
    7, 0x05, EP_NOTIFY, USBDEV_EP_INTERRUPT, U16(NOTIFY_SIZE), 16,
    /* data interface */
    9, 0x04, INTERFACE_DATA, 0, 2, 0x0A, 0x00, 0x00, 0,
    7, 0x05, EP_DATA_OUT, USBDEV_EP_BULK, U16(USBDEV_MAX_PACKET), 0,
    7, 0x05, EP_DATA_IN, USBDEV_EP_BULK, U16(USBDEV_MAX_PACKET), 0,
};

const uint8_t _lang_descriptor[4] = { 4, DESC_STRING, U16(0x0409) };
const char *const _strings[] = { "KAVU", "KAVU console", "0001" };
constexpr unsigned STRING_NUMOF = sizeof(_strings) / sizeof(_strings[0]);

/* Endpoint 0's transfer in progress. */
struct {
    const uint8_t *data;  /* IN data stage: what is left to send */
    uint16_t left;
    bool zlp;             /* the IN data stage ends with a zero-length packet */
    bool in_data;         /* an IN data stage is under way */
    bool out_data;        /* an OUT data stage is expected */
    uint8_t request;      /* the request of an OUT data stage */
    uint8_t pending_address; /* SET_ADDRESS, applied after its status stage */
    bool address_pending;
    bool reboot_pending;  /* 1200 baud, then DTR dropped: reboot after the status stage */
} _ep0;

uint8_t _scratch[USBDEV_EP0_SIZE]; /* answers built on the fly (strings, status, line coding) */
uint8_t _configuration;
bool _remote_wakeup;
uint16_t _control_lines;
uint8_t _line_coding[7] = { 0x00, 0xC2, 0x01, 0x00, 0, 0, 8 }; /* 115200 8N1 */

isrpipe_t *_rx_pipe;
bool _rx_paused;
uint8_t _tx_mem[USB_CDC_ACM_TX_BUFSIZE];
tsrb_t _tx = TSRB_INIT(_tx_mem);
volatile uint32_t _tx_packets;

// --- endpoint 0 ------------------------------------------------------------------

void _status_in() /* the status stage of a request without an IN data stage */
{
    (void)usbdev_ep_start(USBDEV_EP_IN, nullptr, 0);
}

void _status_out() /* the status stage after an IN data stage */
{
    (void)usbdev_ep_start(0, nullptr, 0);
}

void _send_next_in()
{
    const uint16_t n = _ep0.left < USBDEV_EP0_SIZE ? _ep0.left : USBDEV_EP0_SIZE;
    if (n == 0 && !_ep0.zlp) {
        return;
    }
    if (n == 0) {
        _ep0.zlp = false;
    }
    (void)usbdev_ep_start(USBDEV_EP_IN, _ep0.data, n);
    _ep0.data += n;
    _ep0.left -= n;
}

void _answer(const uint8_t *data, uint16_t len, uint16_t w_length)
{
    if (len > w_length) {
        len = w_length;
    }
    _ep0.data = data;
    _ep0.left = len;
    _ep0.zlp = len < w_length && (len % USBDEV_EP0_SIZE) == 0;
    _ep0.in_data = true;
    if (len == 0 && !_ep0.zlp) {
        /* wLength 0: no data stage */
        _ep0.in_data = false;
        _status_in();
        return;
    }
    _send_next_in();
}

void _stall()
{
    _ep0.in_data = false;
    _ep0.out_data = false;
    usbdev_ep_stall(0, true);
}

bool _string(uint8_t index, uint16_t w_length)
{
    if (index == 0) {
        _answer(_lang_descriptor, sizeof(_lang_descriptor), w_length);
        return true;
    }
    if (index > STRING_NUMOF) {
        return false;
    }
    const char *s = _strings[index - 1];
    const size_t chars = strlen(s);
    _scratch[0] = (uint8_t)(2 + 2 * chars);
    _scratch[1] = DESC_STRING;
    for (size_t i = 0; i < chars; i++) {
        _scratch[2 + 2 * i] = (uint8_t)s[i];
        _scratch[3 + 2 * i] = 0;
    }
    _answer(_scratch, _scratch[0], w_length);
    return true;
}

void _close_data_endpoints()
{
    usbdev_ep_close_all();
    _configuration = 0;
    _control_lines = 0;
}

void _rx_arm_all()
{
    /* a buffer is handed to the host only while the pipe has room for it and
     * for every buffer already handed out */
    for (unsigned free_buffers; (free_buffers = usbdev_ep_free(EP_DATA_OUT)) != 0;) {
        const unsigned out = 2U - free_buffers;
        const unsigned room = tsrb_free(&_rx_pipe->tsrb);
        if (room < (out + 1U) * USBDEV_MAX_PACKET) {
            _rx_paused = true; /* the host waits (NAK) until the reader makes room */
            return;
        }
        (void)usbdev_ep_start(EP_DATA_OUT, nullptr, USBDEV_MAX_PACKET);
    }
    _rx_paused = false;
}

void _tx_kick();

void _open_data_endpoints()
{
    usbdev_ep_close_all();
    usbdev_ep_open(EP_NOTIFY, USBDEV_EP_INTERRUPT, NOTIFY_SIZE, false);
    usbdev_ep_open(EP_DATA_OUT, USBDEV_EP_BULK, USBDEV_MAX_PACKET, true);
    usbdev_ep_open(EP_DATA_IN, USBDEV_EP_BULK, USBDEV_MAX_PACKET, true);
    _configuration = CONFIGURATION_VALUE;
    _rx_arm_all();
}

bool _valid_endpoint(uint16_t w_index)
{
    const uint8_t ep = (uint8_t)w_index;
    return ep == 0 || ep == USBDEV_EP_IN || (_configuration
                                            && (ep == EP_NOTIFY || ep == EP_DATA_OUT || ep == EP_DATA_IN));
}

bool _standard(uint8_t type, uint8_t request, uint16_t w_value, uint16_t w_index, uint16_t w_length)
{
    const uint8_t recipient = type & REQTYPE_RECIPIENT_MASK;
    const bool in = type & REQTYPE_IN;
    switch (request) {
    case REQ_GET_DESCRIPTOR:
        if (!in || recipient != RECIPIENT_DEVICE) {
            return false;
        }
        switch (w_value >> 8) {
        case DESC_DEVICE:
            _answer(_device_descriptor, sizeof(_device_descriptor), w_length);
            return (w_value & 0xFF) == 0;
        case DESC_CONFIGURATION:
            if ((w_value & 0xFF) != 0) {
                return false;
            }
            _answer(_config_descriptor, sizeof(_config_descriptor), w_length);
            return true;
        case DESC_STRING:
            return _string((uint8_t)w_value, w_length);
        default:
            return false;
        }
    case REQ_SET_ADDRESS:
        if (in || recipient != RECIPIENT_DEVICE || w_value > 127 || w_length != 0) {
            return false;
        }
        _ep0.pending_address = (uint8_t)w_value;
        _ep0.address_pending = true;
        _status_in();
        return true;
    case REQ_GET_CONFIGURATION:
        if (!in || recipient != RECIPIENT_DEVICE) {
            return false;
        }
        _scratch[0] = _configuration;
        _answer(_scratch, 1, w_length);
        return true;
    case REQ_SET_CONFIGURATION:
        if (in || recipient != RECIPIENT_DEVICE || (w_value != 0 && w_value != CONFIGURATION_VALUE)) {
            return false;
        }
        if (w_value) {
            _open_data_endpoints();
        }
        else {
            _close_data_endpoints();
        }
        _status_in();
        return true;
    case REQ_GET_STATUS:
        if (!in) {
            return false;
        }
        _scratch[0] = 0;
        _scratch[1] = 0;
        if (recipient == RECIPIENT_DEVICE) {
            _scratch[0] = _remote_wakeup ? 2 : 0; /* bus powered */
        }
        else if (recipient == RECIPIENT_ENDPOINT) {
            if (!_valid_endpoint(w_index)) {
                return false;
            }
            _scratch[0] = usbdev_ep_stalled((uint8_t)w_index) ? 1 : 0;
        }
        else if (recipient != RECIPIENT_INTERFACE || w_index > INTERFACE_DATA || !_configuration) {
            return false;
        }
        _answer(_scratch, 2, w_length);
        return true;
    case REQ_CLEAR_FEATURE:
    case REQ_SET_FEATURE: {
        const bool set = request == REQ_SET_FEATURE;
        if (in) {
            return false;
        }
        if (recipient == RECIPIENT_DEVICE && w_value == FEATURE_DEVICE_REMOTE_WAKEUP) {
            _remote_wakeup = set;
        }
        else if (recipient == RECIPIENT_ENDPOINT && w_value == FEATURE_ENDPOINT_HALT
                 && _valid_endpoint(w_index)) {
            const uint8_t ep = (uint8_t)w_index;
            if ((ep & 0x0F) != 0) {
                usbdev_ep_stall(ep, set);
                if (!set && ep == EP_DATA_OUT) {
                    _rx_arm_all();
                }
                if (!set && ep == EP_DATA_IN) {
                    _tx_kick();
                }
            }
        }
        else {
            return false;
        }
        _status_in();
        return true;
    }
    case REQ_GET_INTERFACE:
        if (!in || recipient != RECIPIENT_INTERFACE || !_configuration || w_index > INTERFACE_DATA) {
            return false;
        }
        _scratch[0] = 0;
        _answer(_scratch, 1, w_length);
        return true;
    case REQ_SET_INTERFACE:
        if (in || recipient != RECIPIENT_INTERFACE || !_configuration || w_index > INTERFACE_DATA
            || w_value != 0) {
            return false;
        }
        _status_in();
        return true;
    default:
        return false;
    }
}

bool _class(uint8_t type, uint8_t request, uint16_t w_value, uint16_t w_index, uint16_t w_length)
{
    if ((type & REQTYPE_RECIPIENT_MASK) != RECIPIENT_INTERFACE || w_index != INTERFACE_COMM) {
        return false;
    }
    const bool in = type & REQTYPE_IN;
    switch (request) {
    case CDC_SET_LINE_CODING:
        if (in || w_length != sizeof(_line_coding)) {
            return false;
        }
        _ep0.out_data = true;
        _ep0.request = request;
        (void)usbdev_ep_start(0, nullptr, w_length);
        return true;
    case CDC_GET_LINE_CODING:
        if (!in) {
            return false;
        }
        _answer(_line_coding, sizeof(_line_coding), w_length);
        return true;
    case CDC_SET_CONTROL_LINE_STATE:
        if (in || w_length != 0) {
            return false;
        }
        if ((_control_lines & CONTROL_LINE_DTR) && !(w_value & CONTROL_LINE_DTR)
            && usb_cdc_acm_baud() == USB_CDC_ACM_REBOOT_BAUD) {
            _ep0.reboot_pending = true;
        }
        _control_lines = w_value;
        _status_in();
        _tx_kick();
        return true;
    case CDC_SEND_BREAK:
        if (in || w_length != 0) {
            return false;
        }
        _status_in();
        return true;
    default:
        return false;
    }
}

void _on_setup(const uint8_t *s)
{
    const uint8_t type = s[0];
    const uint8_t request = s[1];
    const uint16_t w_value = (uint16_t)(s[2] | (s[3] << 8));
    const uint16_t w_index = (uint16_t)(s[4] | (s[5] << 8));
    const uint16_t w_length = (uint16_t)(s[6] | (s[7] << 8));
    _ep0.in_data = false;
    _ep0.out_data = false;
    _ep0.address_pending = false;
    bool handled = false;
    if ((type & REQTYPE_TYPE_MASK) == REQTYPE_STANDARD) {
        handled = _standard(type, request, w_value, w_index, w_length);
    }
    else if ((type & REQTYPE_TYPE_MASK) == REQTYPE_CLASS) {
        handled = _class(type, request, w_value, w_index, w_length);
    }
    if (!handled) {
        _stall();
    }
}

void _ep0_in_done()
{
    if (_ep0.in_data) {
        if (_ep0.left || _ep0.zlp) {
            _send_next_in();
            return;
        }
        _ep0.in_data = false;
        _status_out();
        return;
    }
    /* a status stage IN went out */
    if (_ep0.address_pending) {
        _ep0.address_pending = false;
        usbdev_set_address(_ep0.pending_address);
    }
    if (_ep0.reboot_pending) {
        usb_reboot_to_bootsel();
    }
}

void _ep0_out_done(const volatile uint8_t *data, uint16_t len)
{
    if (!_ep0.out_data) {
        return; /* the status stage after an IN data stage */
    }
    _ep0.out_data = false;
    if (_ep0.request == CDC_SET_LINE_CODING && len == sizeof(_line_coding)) {
        for (unsigned i = 0; i < sizeof(_line_coding); i++) {
            _line_coding[i] = data[i];
        }
    }
    _status_in();
}

// --- the data path ------------------------------------------------------------------

void _tx_kick()
{
    if (!usb_cdc_acm_dtr()) {
        return; /* kept until a host opens the port */
    }
    while (usbdev_ep_free(EP_DATA_IN) && !tsrb_empty(&_tx)) {
        uint8_t packet[USBDEV_MAX_PACKET];
        const int n = tsrb_get(&_tx, packet, sizeof(packet));
        (void)usbdev_ep_start(EP_DATA_IN, packet, (uint16_t)n);
    }
}

void _on_ep_done(uint8_t ep_addr, const volatile uint8_t *data, uint16_t len)
{
    switch (ep_addr) {
    case USBDEV_EP_IN:
        _ep0_in_done();
        break;
    case 0:
        _ep0_out_done(data, len);
        break;
    case EP_DATA_OUT:
        for (uint16_t i = 0; i < len; i++) {
            (void)isrpipe_write_one(_rx_pipe, data[i]);
        }
        _rx_arm_all();
        break;
    case EP_DATA_IN:
        _tx_packets = _tx_packets + 1;
        _tx_kick();
        break;
    default:
        break;
    }
}

void _on_bus_reset()
{
    _ep0 = {};
    _configuration = 0;
    _control_lines = 0;
    _remote_wakeup = false;
}

void _on_suspend() {}
void _on_resume() {}

const usbdev_events_t _events = {
    .bus_reset = _on_bus_reset,
    .setup = _on_setup,
    .ep_done = _on_ep_done,
    .suspend = _on_suspend,
    .resume = _on_resume,
};

} // namespace

void usb_cdc_acm_init(isrpipe_t *rx_pipe)
{
    _rx_pipe = rx_pipe;
    usbdev_init(&_events);
}

size_t usb_cdc_acm_write(const uint8_t *data, size_t len)
{
    const unsigned state = irq_disable();
    size_t n = 0;
    while (n < len && tsrb_add_one(&_tx, data[n]) == 0) {
        n++;
    }
    _tx_kick();
    irq_restore(state);
    return n;
}

size_t usb_cdc_acm_pending(void)
{
    return tsrb_avail(&_tx);
}

bool usb_cdc_acm_dtr(void)
{
    return _configuration && (_control_lines & CONTROL_LINE_DTR) && usbdev_active();
}

uint32_t usb_cdc_acm_tx_packets(void)
{
    return _tx_packets;
}

uint32_t usb_cdc_acm_baud(void)
{
    return (uint32_t)_line_coding[0] | ((uint32_t)_line_coding[1] << 8)
           | ((uint32_t)_line_coding[2] << 16) | ((uint32_t)_line_coding[3] << 24);
}

void usb_cdc_acm_rx_resume(void)
{
    const unsigned state = irq_disable();
    if (_rx_paused && _configuration) {
        _rx_arm_all();
    }
    irq_restore(state);
}

void *bootrom_func_lookup(uint16_t code)
{
    /* pairs of halfwords, code then function address, ending with code 0 */
    uintptr_t pointer = BOOTROM_FUNC_TABLE_PTR;
    __asm__("" : "+r"(pointer)); /* an address in the ROM, not a null pointer's neighbour */
    const auto *table = reinterpret_cast<const volatile uint16_t *>(
        (uintptr_t)*reinterpret_cast<const volatile uint16_t *>(pointer));
    for (; table[0] != 0; table += 2) {
        if (table[0] == code) {
            return reinterpret_cast<void *>((uintptr_t)table[1]);
        }
    }
    return nullptr;
}

void usb_reboot_to_bootsel(void)
{
    using reset_usb_boot_fn = void (*)(uint32_t gpio_activity_mask, uint32_t disable_interface_mask);
    auto fn = reinterpret_cast<reset_usb_boot_fn>(bootrom_func_lookup(BOOTROM_TABLE_CODE('U', 'B')));
    if (fn) {
        fn(0, 0); /* no activity LED, both interfaces (mass storage and picoboot) */
    }
    for (;;) {
        /* a ROM without the function: nothing else to do */
    }
}
