/*
 * System calls of the C library: every descriptor is the console, the heap
 * grows between the linker's bounds, and file operations fail with ENODEV;
 * and the library's free and realloc, for a heap that never shrinks.
 * The library's locks stay its empty defaults: its streams and heap are used
 * by one context at a time.
 */
#include <errno.h>
#include <malloc.h>
#include <reent.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "irq.h"
#include "stdio_base.h"
#include "vectors_cortexm.h"

/* RAM reserved for external debug tools, from the linker script. It lies
 * inside the heap's span; the heap stops below it so that no allocation can
 * overwrite a tool that lives there. */
extern "C" uint32_t _pico_debug_start[];

namespace {

struct heap {
    char *start;
    char *end;
};

constexpr size_t NUM_HEAPS = 1;

/* From the end of .noinit up to the reserved debug region. */
const heap heaps[NUM_HEAPS] = {
    { (char *)_sheap, (char *)_pico_debug_start },
};

/* In initialised data, so the reset handler sets it before any allocation. */
char *heap_top[NUM_HEAPS] = { (char *)_sheap };

} // namespace

extern "C" {

void *_sbrk_r(struct _reent *r, ptrdiff_t incr)
{
    void *res = (void *)UINTPTR_MAX;
    const unsigned state = irq_disable();
    const uintptr_t candidate = (uintptr_t)heap_top[0] + (uintptr_t)incr;
    /* the top may reach the end exactly, and shrink back to the start */
    if (candidate >= (uintptr_t)heaps[0].start && candidate <= (uintptr_t)heaps[0].end) {
        res = heap_top[0];
        heap_top[0] = (char *)candidate;
    }
    else {
        r->_errno = ENOMEM;
    }
    irq_restore(state);
    return res;
}

_ssize_t _read_r(struct _reent *r, int fd, void *buffer, size_t count)
{
    (void)r;
    (void)fd;
    return stdio_read(buffer, count);
}

_ssize_t _write_r(struct _reent *r, int fd, const void *data, size_t count)
{
    (void)r;
    (void)fd;
    return stdio_write(data, count);
}

int _close_r(struct _reent *r, int fd)
{
    (void)fd;
    r->_errno = ENODEV;
    return -1;
}

_off_t _lseek_r(struct _reent *r, int fd, _off_t pos, int dir)
{
    (void)fd;
    (void)pos;
    (void)dir;
    r->_errno = ENODEV;
    return -1;
}

/* Failing here also makes the library give every stream a BUFSIZ buffer
 * without asking _isatty_r. */
int _fstat_r(struct _reent *r, int fd, struct stat *st)
{
    (void)fd;
    (void)st;
    r->_errno = ENODEV;
    return -1;
}

int _isatty_r(struct _reent *r, int fd)
{
    r->_errno = 0;
    return ((unsigned)fd <= STDERR_FILENO) ? 1 : 0;
}

/* Nothing here ever gives memory back: the heap's only users in the system
 * are the streams' buffers, which live as long as the system. This free takes
 * the place of the library's (which would pull in its free-list management,
 * about 300 bytes of flash): memory handed to it stays allocated. realloc
 * still does its job: an allocation that must grow is moved to a new block of
 * the heap, and the old block stays allocated like a freed one. */
void _free_r(struct _reent *r, void *ptr)
{
    (void)r;
    (void)ptr;
}

void *_realloc_r(struct _reent *r, void *ptr, size_t size)
{
    if (ptr == nullptr) {
        return _malloc_r(r, size);
    }
    const size_t usable = _malloc_usable_size_r(r, ptr);
    if (size <= usable) {
        return ptr;
    }
    void *moved = _malloc_r(r, size);
    if (moved != nullptr) {
        memcpy(moved, ptr, usable);
    }
    return moved;
}

void _init(void)
{
}

void _fini(void)
{
}

} /* extern "C" */
