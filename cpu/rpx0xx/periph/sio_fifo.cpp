/*
 * Inter-core FIFO driver (sio_fifo.h). Each core reaches only its own side
 * of the SIO's FIFO registers, so the same code serves both cores; the
 * mailbox feed is core 0's, through SIO_IRQ_PROC0.
 */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "cortexm_regs.h"
#include "cpu_conf.h"
#include "irq.h"
#include "ktimer.h"
#include "multicore.h"
#include "rp2040_regs.h"
#include "sio_fifo.h"
#include "thread_arch.h"

namespace {

constexpr unsigned FIFO_IRQ = SIO_IRQ_PROC0_IRQn;
constexpr uint32_t ERROR_BITS = SIO_FIFO_ST_WOF_Msk | SIO_FIFO_ST_ROE_Msk;

/* Core 0's feed: the mailbox, whether the handler stopped on it being full,
 * the words moved and the error bits the handler cleared. */
mbox_t *volatile _rx_mbox;
volatile bool _rx_stalled;
volatile uint32_t _rx_words;
volatile uint32_t _rx_errors;

/* Core 1's words through sio_fifo_push and _try_push since the launch, and
 * after how many of them its end marker comes (valid once _core1_down). */
volatile uint32_t _core1_pushed;
volatile uint32_t _core1_down_after;
volatile bool _core1_down;

inline void _count_push()
{
    if (multicore_core_id() != 0) {
        _core1_pushed = _core1_pushed + 1;
    }
}

inline void _sev()
{
    __asm__ volatile("sev" : : : "memory");
}

inline void _wfe()
{
    __asm__ volatile("wfe" : : : "memory");
}

inline void _nvic_disable(unsigned irqn)
{
    NVIC->ICER[0] = 1UL << (irqn % NVIC_LINES);
}

inline unsigned _room_in(const mbox_t *mbox)
{
    return mbox->cib.mask + 1 - mbox_avail(mbox);
}

} // namespace

extern "C" {

void sio_fifo_push(uint32_t word)
{
    while (!(SIO_FIFO->FIFO_ST & SIO_FIFO_ST_RDY_Msk)) {
        _wfe();
    }
    SIO_FIFO->FIFO_WR = word;
    _count_push();
    _sev();
}

int sio_fifo_try_push(uint32_t word)
{
    if (!(SIO_FIFO->FIFO_ST & SIO_FIFO_ST_RDY_Msk)) {
        return -EAGAIN;
    }
    SIO_FIFO->FIFO_WR = word;
    _count_push();
    _sev();
    return 0;
}

uint32_t sio_fifo_pop(void)
{
    while (!(SIO_FIFO->FIFO_ST & SIO_FIFO_ST_VLD_Msk)) {
        _wfe();
    }
    const uint32_t word = SIO_FIFO->FIFO_RD;
    _sev();
    return word;
}

int sio_fifo_try_pop(uint32_t *word)
{
    if (!(SIO_FIFO->FIFO_ST & SIO_FIFO_ST_VLD_Msk)) {
        return -EAGAIN;
    }
    *word = SIO_FIFO->FIFO_RD;
    _sev();
    return 0;
}

unsigned sio_fifo_drain(void)
{
    unsigned dropped = 0;
    while (SIO_FIFO->FIFO_ST & SIO_FIFO_ST_VLD_Msk) {
        (void)SIO_FIFO->FIFO_RD;
        dropped++;
    }
    _sev();
    return dropped;
}

uint32_t sio_fifo_take_errors(void)
{
    const unsigned state = irq_disable();
    const uint32_t seen = SIO_FIFO->FIFO_ST & ERROR_BITS;
    SIO_FIFO->FIFO_ST = seen;
    uint32_t errors = seen;
    if (multicore_core_id() == 0) {
        errors |= _rx_errors;
        _rx_errors = 0;
    }
    irq_restore(state);
    return errors;
}

int sio_fifo_rx_mbox(mbox_t *mbox)
{
    if (multicore_core_id() != 0) {
        return -EPERM;
    }
    if (mbox != NULL && mbox->magic != MBOX_MAGIC) {
        return -EINVAL;
    }
    const unsigned state = irq_disable();
    _nvic_disable(FIFO_IRQ);
    if (multicore_core1_state() == MULTICORE_CORE1_OFF) {
        /* Not launched: what is there is the boot ROM's (its 0 after reset). */
        while (SIO_FIFO->FIFO_ST & SIO_FIFO_ST_VLD_Msk) {
            (void)SIO_FIFO->FIFO_RD;
        }
    }
    _rx_mbox = mbox;
    _rx_stalled = false;
    if (mbox != NULL) {
        NVIC->ICPR[0] = 1UL << FIFO_IRQ; /* pended by words already taken */
        nvic_enable_irq(FIFO_IRQ);
    }
    irq_restore(state);
    return 0;
}

int sio_fifo_receive(uint32_t *word, uint32_t timeout)
{
    mbox_t *const mbox = _rx_mbox;
    if (mbox == NULL) {
        return -EINVAL;
    }
    msg_t m;
    const int res = mbox_get(mbox, &m, timeout);
    if (res != 0) {
        return res;
    }
    if (_rx_stalled) {
        const unsigned state = irq_disable();
        if (_rx_stalled && _rx_mbox == mbox) {
            _rx_stalled = false;
            nvic_enable_irq(FIFO_IRQ); /* the line is still high: the handler runs on */
        }
        irq_restore(state);
    }
    if (m.type == SIO_FIFO_MSG_CORE1_FAILED) {
        return -EPIPE;
    }
    *word = m.content.value;
    return 0;
}

void _sio_fifo_restart(void)
{
    _core1_down = false;
    _core1_pushed = 0;
    _rx_words = 0;
}

bool _sio_fifo_core1_failed(void)
{
    if (_rx_mbox == NULL) {
        return false;
    }
    _core1_down_after = _core1_pushed;
    _core1_down = true;
    __asm__ volatile("dmb" : : : "memory");
    while (!(SIO_FIFO->FIFO_ST & SIO_FIFO_ST_RDY_Msk)) {
        _wfe();
    }
    SIO_FIFO->FIFO_WR = 0; /* the marker: told by its place, not its value */
    _sev();
    return true;
}

uint32_t sio_fifo_received(void)
{
    return _rx_words;
}

bool sio_fifo_rx_stalled(void)
{
    return _rx_stalled;
}

/* SIO_IRQ_PROC0: high while core 0's RX FIFO holds a word or WOF or ROE is
 * set. Moves words while the mailbox has room; with none left, masks the
 * line until sio_fifo_receive has taken a message. */
void isr_sio_proc0(void)
{
    const uint32_t errors = SIO_FIFO->FIFO_ST & ERROR_BITS;
    if (errors) {
        SIO_FIFO->FIFO_ST = errors;
        _rx_errors |= errors;
    }
    mbox_t *const mbox = _rx_mbox;
    bool popped = false;
    while (SIO_FIFO->FIFO_ST & SIO_FIFO_ST_VLD_Msk) {
        if (mbox == NULL || _room_in(mbox) == 0) {
            _nvic_disable(FIFO_IRQ);
            _rx_stalled = mbox != NULL;
            break;
        }
        msg_t m;
        m.content.value = SIO_FIFO->FIFO_RD;
        popped = true;
        if (_core1_down && _rx_words == _core1_down_after) {
            /* core 1's end marker: its last word before it halted */
            _core1_down = false;
            multicore_print_core1_report();
            m.type = SIO_FIFO_MSG_CORE1_FAILED;
        }
        else {
            m.type = SIO_FIFO_MSG_TYPE;
            _rx_words = _rx_words + 1;
        }
        (void)mbox_put(mbox, &m, KTIMER_NO_WAIT);
    }
    if (popped) {
        _sev(); /* core 1 may wait for room */
    }
    cortexm_isr_end();
}

} // extern "C"
