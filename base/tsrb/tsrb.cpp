/*
 * Thread-safe ring buffer.
 */
#include "tsrb.h"

#include "irq.h"

namespace {

/* None of the helpers checks or masks: the callers do, once for the whole
 * operation (the header's tsrb_full and tsrb_empty mask on their own). */
unsigned int _used(const tsrb_t *rb)
{
    return rb->writes - rb->reads;
}

void _push(tsrb_t *rb, uint8_t c)
{
    rb->buf[rb->writes++ & (rb->size - 1)] = c;
}

uint8_t _pop(tsrb_t *rb)
{
    return rb->buf[rb->reads++ & (rb->size - 1)];
}

} // namespace

int tsrb_add_one(tsrb_t *rb, uint8_t c)
{
    int res = -1;
    const unsigned state = irq_disable();
    if (_used(rb) != rb->size) {
        _push(rb, c);
        res = 0;
    }
    irq_restore(state);
    return res;
}

int tsrb_get(tsrb_t *rb, uint8_t *dst, size_t n)
{
    /* the whole copy runs masked; it is bounded by the buffer's size */
    const unsigned state = irq_disable();
    size_t moved = 0;
    while (moved < n && _used(rb) != 0) {
        dst[moved++] = _pop(rb);
    }
    irq_restore(state);
    return (int)moved;
}
