/*
 * USB controller, device mode. Each endpoint direction keeps its buffers'
 * order: the controller takes its buffers in turn (buffer 0, then 1 when
 * double buffered), so the driver fills them in the same turn and finds them
 * done in the same turn; a buffer is done once the controller has cleared its
 * AVAILABLE bit. One BUFF_STATUS bit may stand for two buffers done, so the
 * interrupt looks at every buffer handed out, not at the bit alone.
 *
 * Buffer control is written a half (16 bits) at a time, so that handing out
 * one buffer never rewrites the other, which the controller may be using;
 * AVAILABLE is written after the rest of the half, as the datasheet asks.
 */
#include "periph/usbdev.h"

#include "clock.h"
#include "cortexm_regs.h"
#include "cpu_conf.h"
#include "periph_conf.h"
#include "pll.h"
#include "rp2040_regs.h"
#include "thread_arch.h"

namespace {

constexpr uint16_t DATA_BUFFERS = 0x180; /* first buffer after endpoint 0's */
constexpr uint16_t DPRAM_SIZE = 0x1000;

struct ep_state {
    uint16_t max_packet;
    uint16_t buffer;     /* offset of buffer 0 in the DPRAM */
    uint8_t double_buf;  /* 1 when double buffered */
    uint8_t next_pid;    /* data toggle of the next buffer handed out */
    uint8_t fill;        /* the half handed out next */
    uint8_t done;        /* the half that completes next */
    uint8_t armed;       /* halves handed out and not done */
    bool open;
    bool stalled;
    bool reset_selector; /* the next half handed out also resets the controller's selector */
};

ep_state _eps[USBDEV_EP_NUMOF][2]; /* [endpoint][0 OUT, 1 IN] */
uint16_t _next_buffer = DATA_BUFFERS;
const usbdev_events_t *_events;
bool _suspended;

inline unsigned _num(uint8_t ep_addr) { return ep_addr & 0x0FU; }
inline unsigned _in(uint8_t ep_addr) { return (ep_addr & USBDEV_EP_IN) ? 1U : 0U; }
inline ep_state &_ep(uint8_t ep_addr) { return _eps[_num(ep_addr)][_in(ep_addr)]; }

inline volatile uint32_t *_buf_ctrl(uint8_t ep_addr)
{
    auto &bc = USBCTRL_DPRAM->BUFFER_CONTROL[_num(ep_addr)];
    return _in(ep_addr) ? &bc.IN : &bc.OUT;
}

inline volatile uint16_t *_half(uint8_t ep_addr, unsigned half)
{
    return reinterpret_cast<volatile uint16_t *>(_buf_ctrl(ep_addr)) + half;
}

inline volatile uint8_t *_buffer(const ep_state &ep, unsigned half)
{
    return reinterpret_cast<volatile uint8_t *>(USBCTRL_DPRAM_BASE) + ep.buffer
           + half * USBDEV_MAX_PACKET;
}

void _reset_state(ep_state &ep)
{
    ep.next_pid = 0;
    ep.fill = 0;
    ep.done = 0;
    ep.armed = 0;
    ep.stalled = false;
    ep.reset_selector = true;
}

void _ep0_open()
{
    for (unsigned dir = 0; dir < 2; dir++) {
        ep_state &ep = _eps[0][dir];
        ep = ep_state{};
        ep.max_packet = USBDEV_EP0_SIZE;
        ep.buffer = offsetof(USBCTRL_DPRAM_Type, EP0_BUFFER);
        ep.open = true;
        _reset_state(ep);
        ep.reset_selector = false;
    }
    USBCTRL_DPRAM->BUFFER_CONTROL[0].IN = 0;
    USBCTRL_DPRAM->BUFFER_CONTROL[0].OUT = 0;
}

/* A SETUP ends whatever endpoint 0 was doing; the data stage starts with DATA1. */
void _ep0_setup_received()
{
    USBCTRL_DPRAM->BUFFER_CONTROL[0].IN = 0;
    USBCTRL_DPRAM->BUFFER_CONTROL[0].OUT = 0;
    for (unsigned dir = 0; dir < 2; dir++) {
        ep_state &ep = _eps[0][dir];
        ep.armed = 0;
        ep.fill = 0;
        ep.done = 0;
        ep.stalled = false;
        ep.next_pid = 1;
    }
}

void _buffers_done(uint8_t ep_addr)
{
    ep_state &ep = _ep(ep_addr);
    while (ep.armed) {
        const unsigned half = ep.done;
        const uint16_t ctrl = *_half(ep_addr, half);
        if (ctrl & USBCTRL_BUF_AVAILABLE_Msk) {
            break; /* still the controller's */
        }
        ep.armed--;
        ep.done = half ^ ep.double_buf;
        _events->ep_done(ep_addr, _buffer(ep, half), ctrl & USBCTRL_BUF_LENGTH_Msk);
    }
}

} // namespace

void usbdev_init(const usbdev_events_t *events)
{
    _events = events;
    pll_reset_usb();
    pll_start_usb(PLL_USB_REF_DIV, PLL_USB_VCO_FEEDBACK_SCALE, PLL_USB_POSTDIV1,
                  PLL_USB_POSTDIV2);
    clock_usb_configure_pll_usb();
    periph_reset(RESETS_RESET_usbctrl_Msk);
    periph_reset_done(RESETS_RESET_usbctrl_Msk);
    auto *words = reinterpret_cast<volatile uint32_t *>(USBCTRL_DPRAM_BASE);
    for (unsigned i = 0; i < DPRAM_SIZE / 4; i++) {
        words[i] = 0;
    }
    _next_buffer = DATA_BUFFERS;
    _ep0_open();
    _suspended = false;

    USBCTRL_REGS->USB_MUXING = USBCTRL_USB_MUXING_TO_PHY_Msk | USBCTRL_USB_MUXING_SOFTCON_Msk;
    /* The Pico does not wire VBUS to the controller's detect input. */
    USBCTRL_REGS->USB_PWR = USBCTRL_USB_PWR_VBUS_DETECT_Msk
                            | USBCTRL_USB_PWR_VBUS_DETECT_OVERRIDE_EN_Msk;
    USBCTRL_REGS->MAIN_CTRL = USBCTRL_MAIN_CTRL_CONTROLLER_EN_Msk;
    USBCTRL_REGS->SIE_CTRL = USBCTRL_SIE_CTRL_EP0_INT_1BUF_Msk;
    USBCTRL_REGS->INTE = USBCTRL_INT_BUFF_STATUS_Msk | USBCTRL_INT_BUS_RESET_Msk
                         | USBCTRL_INT_SETUP_REQ_Msk | USBCTRL_INT_DEV_SUSPEND_Msk
                         | USBCTRL_INT_DEV_RESUME_FROM_HOST_Msk;
    nvic_enable_irq(USBCTRL_IRQ_IRQn);
    io_reg_atomic_set(&USBCTRL_REGS->SIE_CTRL, USBCTRL_SIE_CTRL_PULLUP_EN_Msk);
}

void usbdev_set_address(uint8_t address)
{
    USBCTRL_REGS->ADDR_ENDP = address & 0x7FU;
}

void usbdev_ep_open(uint8_t ep_addr, usbdev_ep_type_t type, uint16_t max_packet,
                    bool double_buffered)
{
    const unsigned num = _num(ep_addr);
    if (num == 0 || num >= USBDEV_EP_NUMOF || max_packet > USBDEV_MAX_PACKET) {
        return;
    }
    ep_state &ep = _ep(ep_addr);
    const uint16_t size = double_buffered ? 2 * USBDEV_MAX_PACKET : USBDEV_MAX_PACKET;
    if (!ep.open) {
        if (_next_buffer + size > DPRAM_SIZE) {
            return;
        }
        ep.buffer = _next_buffer;
        _next_buffer += size;
    }
    ep.max_packet = max_packet;
    ep.double_buf = double_buffered ? 1 : 0;
    ep.open = true;
    _reset_state(ep);
    *_buf_ctrl(ep_addr) = 0;
    auto &ctrl = USBCTRL_DPRAM->EP_CONTROL[num - 1];
    (_in(ep_addr) ? ctrl.IN : ctrl.OUT) =
        USBCTRL_EP_CTRL_ENABLE_Msk | USBCTRL_EP_CTRL_INT_PER_BUFF_Msk
        | (double_buffered ? USBCTRL_EP_CTRL_DOUBLE_BUFFERED_Msk : 0)
        | ((uint32_t)type << USBCTRL_EP_CTRL_TYPE_Pos) | ep.buffer;
}

void usbdev_ep_close_all(void)
{
    for (unsigned num = 1; num < USBDEV_EP_NUMOF; num++) {
        USBCTRL_DPRAM->EP_CONTROL[num - 1].IN = 0;
        USBCTRL_DPRAM->EP_CONTROL[num - 1].OUT = 0;
        USBCTRL_DPRAM->BUFFER_CONTROL[num].IN = 0;
        USBCTRL_DPRAM->BUFFER_CONTROL[num].OUT = 0;
        _eps[num][0] = ep_state{};
        _eps[num][1] = ep_state{};
    }
    _next_buffer = DATA_BUFFERS;
}

unsigned usbdev_ep_free(uint8_t ep_addr)
{
    const ep_state &ep = _ep(ep_addr);
    if (!ep.open || ep.stalled) {
        return 0;
    }
    return (1U + ep.double_buf) - ep.armed;
}

int usbdev_ep_start(uint8_t ep_addr, const uint8_t *data, uint16_t len)
{
    ep_state &ep = _ep(ep_addr);
    if (!ep.open || ep.armed > ep.double_buf || len > ep.max_packet) {
        return -1;
    }
    const unsigned half = ep.fill;
    uint16_t ctrl = len;
    if (ep.next_pid) {
        ctrl |= USBCTRL_BUF_PID_Msk;
    }
    if (_in(ep_addr)) {
        volatile uint8_t *buf = _buffer(ep, half);
        for (uint16_t i = 0; i < len; i++) {
            buf[i] = data[i];
        }
        ctrl |= USBCTRL_BUF_FULL_Msk;
    }
    if (ep.reset_selector && half == 0) {
        ctrl |= USBCTRL_BUF_RESET_Msk;
        ep.reset_selector = false;
    }
    ep.next_pid ^= 1U;
    ep.fill = half ^ ep.double_buf;
    ep.armed++;
    volatile uint16_t *reg = _half(ep_addr, half);
    *reg = ctrl;
    __asm__ volatile("nop\n nop\n nop" ::: "memory"); /* let clk_usb see the rest first */
    *reg = ctrl | USBCTRL_BUF_AVAILABLE_Msk;
    return 0;
}

void usbdev_ep_stall(uint8_t ep_addr, bool stall)
{
    ep_state &ep = _ep(ep_addr);
    if (_num(ep_addr) == 0) {
        /* both directions, until the next SETUP disarms them */
        USBCTRL_REGS->EP_STALL_ARM = USBCTRL_EP_STALL_ARM_EP0_IN_Msk | USBCTRL_EP_STALL_ARM_EP0_OUT_Msk;
        USBCTRL_DPRAM->BUFFER_CONTROL[0].IN = USBCTRL_BUF_STALL_Msk;
        USBCTRL_DPRAM->BUFFER_CONTROL[0].OUT = USBCTRL_BUF_STALL_Msk;
        _eps[0][0].armed = 0;
        _eps[0][1].armed = 0;
        return;
    }
    if (!ep.open) {
        return;
    }
    ep.stalled = stall;
    if (stall) {
        *_half(ep_addr, 0) = USBCTRL_BUF_STALL_Msk;
        if (ep.double_buf) {
            *_half(ep_addr, 1) = 0;
        }
        ep.armed = 0;
        ep.fill = 0;
        ep.done = 0;
        return;
    }
    _reset_state(ep);
    *_buf_ctrl(ep_addr) = 0;
}

bool usbdev_ep_stalled(uint8_t ep_addr)
{
    return _ep(ep_addr).stalled;
}

bool usbdev_active(void)
{
    return _events != nullptr && !_suspended;
}

extern "C" {

void isr_usbctrl(void)
{
    const uint32_t ints = USBCTRL_REGS->INTS;
    if (ints & USBCTRL_INT_BUFF_STATUS_Msk) {
        const uint32_t done = USBCTRL_REGS->BUFF_STATUS;
        USBCTRL_REGS->BUFF_STATUS = done;
        for (unsigned num = 0; num < USBDEV_EP_NUMOF; num++) {
            if (done & USBCTRL_EP_BIT(num, 0)) {
                _buffers_done((uint8_t)(num | USBDEV_EP_IN));
            }
            if (done & USBCTRL_EP_BIT(num, 1)) {
                _buffers_done((uint8_t)num);
            }
        }
    }
    if (ints & USBCTRL_INT_SETUP_REQ_Msk) {
        USBCTRL_REGS->SIE_STATUS = USBCTRL_SIE_STATUS_SETUP_REC_Msk;
        uint8_t setup[8];
        for (unsigned i = 0; i < 8; i++) {
            setup[i] = USBCTRL_DPRAM->SETUP_PACKET[i];
        }
        _ep0_setup_received();
        _events->setup(setup);
    }
    if (ints & USBCTRL_INT_BUS_RESET_Msk) {
        USBCTRL_REGS->SIE_STATUS = USBCTRL_SIE_STATUS_BUS_RESET_Msk | USBCTRL_SIE_STATUS_ERRORS_Msk;
        usbdev_set_address(0);
        usbdev_ep_close_all();
        _ep0_open();
        _suspended = false;
        _events->bus_reset();
    }
    if (ints & USBCTRL_INT_DEV_SUSPEND_Msk) {
        /* the interrupt marks a change of SUSPENDED, either way */
        const bool suspended = USBCTRL_REGS->SIE_STATUS & USBCTRL_SIE_STATUS_SUSPENDED_Msk;
        USBCTRL_REGS->SIE_STATUS = USBCTRL_SIE_STATUS_SUSPENDED_Msk;
        if (suspended != _suspended) {
            _suspended = suspended;
            (suspended ? _events->suspend : _events->resume)();
        }
    }
    if (ints & USBCTRL_INT_DEV_RESUME_FROM_HOST_Msk) {
        USBCTRL_REGS->SIE_STATUS = USBCTRL_SIE_STATUS_RESUME_Msk;
        _suspended = false;
        _events->resume();
    }
    cortexm_isr_end();
}

} /* extern "C" */
