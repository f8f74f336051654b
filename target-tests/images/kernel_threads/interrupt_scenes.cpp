/*
 * Scenes with the handler of KT_IRQ: hand-over from a handler, wake-ups
 * from the idle core and into a busy thread, the handler after main has
 * returned, and a lock that cannot block (masked, in the handler).
 */
#include <stdint.h>

#include "cortexm_regs.h"
#include "irq.h"
#include "kernel_defines.h"
#include "fmt.h"
#include "mutex.h"
#include "thread.h"
#include "thread_arch.h"

#include "scenes.h"

extern "C" {

/* registers.S */
void kt_with_registers(const uint32_t *in, uint32_t *out, void (*action)(void));

/* The action of kt_with_registers for scene w. */
void kt_lock_wake_lock(void);

} // extern "C"

namespace kt {

namespace {

/* ---- i: hand-over from an interrupt handler --------------------------- */

enum class IrqMode { unlock, report, wake, lock };
volatile IrqMode irq_mode = IrqMode::unlock;
mutex_t irq_mutex = MUTEX_INIT_LOCKED;

void *irq_waiter_fn(void *)
{
    say("waiter: lock");
    const bool locked = mutex_lock_internal(&irq_mutex, true);
    say_hex(locked ? "waiter: locked, queue " : "waiter: lock failed, queue ", queue_word(irq_mutex));
    return nullptr;
}

void pend_kt_irq()
{
    nvic_enable_irq(KT_IRQ);
    NVIC->ISPR[0] = 1UL << KT_IRQ;
    __asm__ volatile("isb" : : : "memory");
}

} // namespace

void scene_irq_handover()
{
    start(0, 5, 0, irq_waiter_fn, nullptr, "waiter");
    say("main: pend irq");
    pend_kt_irq();
    say("main: after irq");
}

namespace {

/* ---- w: wake-ups from an interrupt ------------------------------------ */

/* Each KT_IRQ of the scene unlocks the next of these, quietly. */
mutex_t wake_main = MUTEX_INIT_LOCKED;
mutex_t wake_a = MUTEX_INIT_LOCKED;
mutex_t wake_b = MUTEX_INIT_LOCKED;
mutex_t wake_c = MUTEX_INIT_LOCKED;
mutex_t *const wake_targets[] = {&wake_main, &wake_a, &wake_b, &wake_main, &wake_c};
volatile unsigned wake_next;
volatile bool busy_done;

/* r4..r11 that main and a hold while they wait (registers.S), and what
 * they find in them once woken: the idle switch stores or keeps them. */
uint32_t main_regs_in[8] = {0xC4C40004, 0xC5C50005, 0xC6C60006, 0xC7C70007,
                            0xC8C80008, 0xC9C90009, 0xCACA000A, 0xCBCB000B};
uint32_t a_regs_in[8] = {0xD4D40004, 0xD5D50005, 0xD6D60006, 0xD7D70007,
                         0xD8D80008, 0xD9D90009, 0xDADA000A, 0xDBDB000B};
uint32_t regs_out[8];
mutex_t *volatile wake_lock;

/* Waits on `mutex` with r4..r11 loaded from `in`; says whether they came
 * back unchanged. */
void wait_with_registers(const char *who, mutex_t *mutex, const uint32_t *in)
{
    wake_lock = mutex;
    kt_with_registers(in, regs_out, kt_lock_wake_lock);
    bool same = true;
    for (int i = 0; i < 8; ++i) {
        same = same && in[i] == regs_out[i];
    }
    print_str(who);
    say(same ? ": woken, r4..r11 kept" : ": woken, r4..r11 changed");
}

void *wake_fn(void *arg)
{
    if (arg == &wake_a) {
        wait_with_registers("a", &wake_a, a_regs_in);
        return nullptr;
    }
    mutex_lock(static_cast<mutex_t *>(arg));
    print_str(thread_getname(thread_getpid()));
    say(": woken");
    return nullptr;
}

void *end_busy_fn(void *arg)
{
    mutex_lock(static_cast<mutex_t *>(arg));
    busy_done = true;
    say("c: woken");
    return nullptr;
}

} // namespace

void scene_wake_ups()
{
    start(0, 5, 0, wake_fn, &wake_a, "a");
    start(1, 6, 0, wake_fn, &wake_b, "b");
    irq_mode = IrqMode::wake;
    nvic_enable_irq(KT_IRQ);
    /* Idle: first main itself is woken, the thread that blocked last; then
     * a and b, which did not block last, and main again. */
    say("main: idle");
    wait_with_registers("main", &wake_main, main_regs_in);
    mutex_lock(&wake_main);
    say("main: woken again");
    /* Busy: a more important thread preempts main's loop. */
    start(2, 5, 0, end_busy_fn, &wake_c, "c");
    say("main: busy");
    while (!busy_done) {
    }
    irq_mode = IrqMode::unlock;
}

namespace {

/* ---- r: main returns -------------------------------------------------- */

} // namespace

void scene_return()
{
    irq_mode = IrqMode::report;
    nvic_enable_irq(KT_IRQ);
    say("main: returns");
}

namespace {

/* ---- m, h: a lock that cannot block ------------------------------------ */

mutex_t cannot_block = MUTEX_INIT_LOCKED;

/* What still works where no thread can wait, then the lock that panics. */
void lock_where_no_thread_waits(const char *who)
{
    print_str(who);
    say(mutex_lock_internal(&cannot_block, false) ? ": trylock taken" : ": trylock refused");
    mutex_unlock(&cannot_block);
    print_str(who);
    say_hex(": unlocked, queue ", queue_word(cannot_block));
    print_str(who);
    say(mutex_lock_internal(&cannot_block, false) ? ": trylock taken" : ": trylock refused");
    mutex_lock(&cannot_block);
    print_str(who);
    say(": went past the lock");
}

} // namespace

void scene_lock_masked()
{
    irq_disable();
    lock_where_no_thread_waits("masked");
}

namespace {

mutex_t masked_handover_mutex = MUTEX_INIT_LOCKED;

void *masked_waiter_fn(void *)
{
    mutex_lock(&masked_handover_mutex);
    say("waiter: locked");
    return nullptr;
}

} // namespace

void scene_unlock_masked()
{
    /* more important: it runs at once and blocks */
    start(0, 5, 0, masked_waiter_fn, nullptr, "waiter");
    const unsigned state = irq_disable();
    mutex_unlock(&masked_handover_mutex);
    say("main: unlocked, masked");
    irq_restore(state);
    say("main: unmasked");
}

void scene_lock_in_handler()
{
    irq_mode = IrqMode::lock;
    pend_kt_irq();
    say("main: went on");
}

} // namespace kt

extern "C" {

using namespace kt;

void isr_swi0(void)
{
    if (irq_mode == IrqMode::wake) {
        const unsigned next = wake_next;
        wake_next = next + 1;
        mutex_unlock(wake_targets[next % ARRAY_SIZE(wake_targets)]);
        cortexm_isr_end();
        return;
    }
    if (irq_mode == IrqMode::lock) {
        lock_where_no_thread_waits("isr");
    }
    if (irq_mode == IrqMode::report) {
        say("isr: served");
        return;
    }
    say("isr: unlock");
    mutex_unlock(&irq_mutex);
    say("isr: end");
    cortexm_isr_end();
}

} // extern "C"

extern "C" void kt_lock_wake_lock(void)
{
    mutex_lock(kt::wake_lock);
}
