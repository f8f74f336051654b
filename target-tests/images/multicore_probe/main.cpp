/*
 * Multicore probe: after the start command, one console command per scene
 * puts core 1 through a part of the multicore API; each scene ends with
 * "scene done" and the list of scenes again.
 *
 *   l  launch: core 1 runs with the argument, stack and vector table given
 *   m  messages: core 1 sends more words than the FIFO and the mailbox hold;
 *      they arrive in order, the feed stalls and resumes; then a thread
 *      blocked on the mailbox is woken by one word
 *   w  a write to the full FIFO sets WOF; the 8 words queued are kept
 *   r  refused launches: bad entries, stacks and vector tables; a launch
 *      from core 1
 *   f  core 1 faults: the report names core 1, core 0 runs on
 *   p  core 1 fails an assertion: the same
 *   s  both cores count into one word, with and without a spinlock
 *   b  launch figures: core 1 stores the cycle it reached the function
 */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include "assert.h"
#include "cortexm_regs.h"
#include "fmt.h"
#include "ktimer.h"
#include "mbox.h"
#include "multicore.h"
#include "rp2040_regs.h"
#include "sched.h"
#include "sio_fifo.h"
#include "spinlock.h"
#include "stdio_base.h"
#include "thread.h"

namespace {

constexpr const char SCENES[] = "Multicore scenes: l m w r f p s\n";
constexpr size_t CORE1_STACK = 1024;
alignas(8) char core1_stack[CORE1_STACK];

constexpr unsigned MBOX_SIZE = 8;
msg_t mbox_mem[MBOX_SIZE];
mbox_t from_core1 = MBOX_INIT(mbox_mem, MBOX_SIZE);

/* A counted pause the compiler keeps. */
void pause(unsigned loops)
{
    for (unsigned n = 0; n < loops; n++) {
        __asm__ volatile("" : : : "memory");
    }
}

void say(const char *label, uint32_t value)
{
    print_str(label);
    print_u32_hex(value);
    print_str("\n");
}

void say_dec(const char *label, int32_t value)
{
    print_str(label);
    print_s32_dec(value);
    print_str("\n");
}

uint32_t receive()
{
    uint32_t word = 0;
    const int res = sio_fifo_receive(&word, 100000);
    if (res != 0) {
        say_dec("receive failed: ", res);
    }
    return word;
}

void launch(multicore_entry_t entry, void *arg)
{
    const int res = multicore_launch(entry, arg, core1_stack, CORE1_STACK, NULL);
    if (res != 0) {
        say_dec("launch failed: ", res);
    }
}

/* Waits (sleeping) until core 1's state leaves RUNNING, 100 ms at most. */
void wait_core1_end()
{
    for (int n = 0; n < 100 && multicore_core1_state() == MULTICORE_CORE1_RUNNING; n++) {
        ktimer_sleep_us(1000);
    }
}

/* --- l --------------------------------------------------------------------- */

void core1_report(void *arg)
{
    int local = 0;
    const uintptr_t sp = reinterpret_cast<uintptr_t>(&local);
    const uintptr_t stack = reinterpret_cast<uintptr_t>(core1_stack);
    sio_fifo_push(SIO->CPUID);
    sio_fifo_push(reinterpret_cast<uintptr_t>(arg));
    sio_fifo_push(sp > stack && sp < stack + CORE1_STACK);
    sio_fifo_push(SCB->VTOR == reinterpret_cast<uintptr_t>(multicore_core1_vectors));
}

void scene_launch()
{
    launch(core1_report, reinterpret_cast<void *>(0x1234abcd));
    say("core 1 cpuid: ", receive());
    say("core 1 arg: ", receive());
    say("core 1 sp in its stack: ", receive());
    say("core 1 vtor is its table: ", receive());
    wait_core1_end();
    say_dec("core 1 state: ", multicore_core1_state());
}

/* --- m --------------------------------------------------------------------- */

constexpr unsigned MESSAGES = 40;
volatile uint32_t core1_saw_status;

uint32_t message(unsigned n)
{
    return n * n + 7;
}

void core1_many(void *)
{
    for (unsigned n = 0; n < MESSAGES; n++) {
        sio_fifo_push(message(n));
    }
    /* Then one word for a thread that blocks waiting for it: core 1 looks
     * at that thread's state from here before it sends. */
    const kernel_pid_t pid = static_cast<kernel_pid_t>(sio_fifo_pop());
    pause(2000);
    core1_saw_status = sched_threads[pid]->status;
    sio_fifo_push(0xfeed);
}

void scene_messages()
{
    launch(core1_many, NULL);
    ktimer_sleep_us(2000); /* core 1 fills the mailbox and the FIFO meanwhile */
    say_dec("stalled: ", sio_fifo_rx_stalled());
    say_dec("in the mailbox: ", static_cast<int32_t>(mbox_avail(&from_core1)));
    unsigned in_order = 0;
    for (unsigned n = 0; n < MESSAGES; n++) {
        in_order += receive() == message(n);
    }
    say_dec("in order: ", static_cast<int32_t>(in_order));
    say_dec("stalled: ", sio_fifo_rx_stalled());
    sio_fifo_push(static_cast<uint32_t>(thread_getpid()));
    say("woken by: ", receive());
    say_dec("core 1 saw the receiver in state ", static_cast<int32_t>(core1_saw_status));
    say_dec("mailbox-blocked is ", STATUS_MBOX_BLOCKED);
}

/* --- w --------------------------------------------------------------------- */

volatile uint32_t core1_st_after;
volatile uint32_t core1_errors;
volatile uint32_t core1_st_cleared;
volatile bool core1_done;

void core1_overflow(void *)
{
    for (uint32_t n = 0; n <= SIO_FIFO_DEPTH; n++) {
        SIO_FIFO->FIFO_WR = 0x100 + n; /* no look at RDY: the ninth is lost */
    }
    core1_st_after = SIO_FIFO->FIFO_ST;
    core1_errors = sio_fifo_take_errors();
    core1_st_cleared = SIO_FIFO->FIFO_ST;
    core1_done = true;
}

void scene_wof()
{
    sio_fifo_rx_mbox(NULL); /* the words stay in the FIFO */
    core1_done = false;
    launch(core1_overflow, NULL);
    while (!core1_done) {
        ktimer_sleep_us(100);
    }
    say("core 1 FIFO_ST after 9 writes: ", core1_st_after);
    say("core 1 took errors: ", core1_errors);
    say("core 1 FIFO_ST after: ", core1_st_cleared);
    sio_fifo_rx_mbox(&from_core1);
    for (unsigned n = 0; n < SIO_FIFO_DEPTH; n++) {
        say("kept: ", receive());
    }
    uint32_t word = 0;
    say_dec("a ninth: ", sio_fifo_receive(&word, 1000));
}

/* --- r --------------------------------------------------------------------- */

void core1_nothing(void *)
{
}

volatile int core1_launch_result;

void core1_launches(void *)
{
    core1_launch_result = multicore_launch(core1_nothing, NULL, core1_stack, CORE1_STACK, NULL);
}

const char flash_bytes[CORE1_STACK] __attribute__((aligned(8))) = {1};

void scene_refused()
{
    const uintptr_t good = reinterpret_cast<uintptr_t>(core1_nothing);
    const isr_t *const vectors = multicore_core1_vectors;
    struct {
        const char *name;
        uintptr_t entry;
        void *stack;
        size_t size;
        const isr_t *table;
    } cases[] = {
        {"null stack", good, nullptr, CORE1_STACK, nullptr},
        {"stack 4 off", good, core1_stack + 4, CORE1_STACK - 8, nullptr},
        {"size 4 off", good, core1_stack, CORE1_STACK - 4, nullptr},
        {"stack too small", good, core1_stack, 64, nullptr},
        {"stack in flash", good, const_cast<char *>(flash_bytes), CORE1_STACK, nullptr},
        {"stack past SRAM", good, reinterpret_cast<void *>(0x20041e00), 0x400, nullptr},
        {"entry ARM state", good & ~1u, core1_stack, CORE1_STACK, nullptr},
        {"entry in ROM", 0x00000101, core1_stack, CORE1_STACK, nullptr},
        {"entry in peripherals", 0x40000001, core1_stack, CORE1_STACK, nullptr},
        {"entry null", 0, core1_stack, CORE1_STACK, nullptr},
        {"table 4 off", good, core1_stack, CORE1_STACK, vectors + 1},
        {"table in peripherals", good, core1_stack, CORE1_STACK, reinterpret_cast<const isr_t *>(0x40000000)},
    };
    for (const auto &c : cases) {
        print_str(c.name);
        say_dec(": ", multicore_launch(reinterpret_cast<multicore_entry_t>(c.entry), NULL, c.stack, c.size, c.table));
    }
    say_dec("core 1 state: ", multicore_core1_state());
    core1_launch_result = 1;
    launch(core1_launches, NULL);
    wait_core1_end();
    say_dec("from core 1: ", core1_launch_result);
}

/* --- f, p ------------------------------------------------------------------ */

void core1_fault(void *)
{
    sio_fifo_push(0xfa);
    (void)sio_fifo_pop();
    __asm__ volatile("udf #1");
}

void core1_assert(void *)
{
    sio_fifo_push(0xa5);
    (void)sio_fifo_pop();
    assert(SIO->CPUID == 0);
}

void scene_core1_fails(multicore_entry_t entry)
{
    launch(entry, NULL);
    say("core 1 about to fail: ", receive());
    sio_fifo_push(0);
    uint32_t word = 0;
    say_dec("then receive says ", sio_fifo_receive(&word, 100000));
    wait_core1_end();
    say_dec("core 1 state: ", multicore_core1_state());
    const char *failure = multicore_core1_failure();
    print_str("core 1 failure: ");
    print_str(failure ? failure : "(none)");
    print_str("\ncore 0 runs on\n");
}

/* --- s --------------------------------------------------------------------- */

constexpr unsigned ROUNDS = 24;
constexpr unsigned COUNT_LOCK = 5;
volatile uint32_t shared_count;
volatile uint32_t core1_waits;
volatile bool go;

/* read, a pause, write: another core's round in the pause is lost unless
 * the lock keeps it out */
void count_once()
{
    const uint32_t seen = shared_count;
    pause(20);
    shared_count = seen + 1;
}

void count(bool guarded, bool core1)
{
    for (unsigned n = 0; n < ROUNDS; n++) {
        if (!guarded) {
            count_once();
        }
        else if (core1) {
            unsigned state;
            while (!spinlock_trylock(COUNT_LOCK, &state)) {
                core1_waits = core1_waits + 1;
            }
            count_once();
            spinlock_unlock(COUNT_LOCK, state);
        }
        else {
            const unsigned state = spinlock_lock(COUNT_LOCK);
            count_once();
            spinlock_unlock(COUNT_LOCK, state);
        }
        pause(10);
    }
}

void core1_count(void *guarded)
{
    while (!go) {
    }
    count(guarded != nullptr, true);
    sio_fifo_push(0xc0);
}

void scene_spinlock()
{
    for (int guarded = 1; guarded >= 0; guarded--) {
        shared_count = 0;
        core1_waits = 0;
        go = false;
        launch(core1_count, guarded ? core1_stack : nullptr);
        const unsigned state = irq_disable(); /* core 0 counts without its handlers */
        go = true;
        count(guarded, false);
        irq_restore(state);
        receive();
        print_str(guarded ? "guarded: " : "unguarded: ");
        print_u32_dec(shared_count);
        print_str(" of ");
        print_u32_dec(2 * ROUNDS);
        print_str("\n");
        if (guarded) {
            say_dec("core 1 found the lock taken: ", core1_waits > 0);
            say_dec("lock free after: ", !spinlock_is_locked(COUNT_LOCK));
        }
    }
}

/* --- b --------------------------------------------------------------------- */

void core1_first(void *)
{
    __asm__ volatile("nop");
}

void scene_bench()
{
    launch(core1_first, NULL);
    wait_core1_end();
    sio_fifo_push(1);
}

} // namespace

int main(void)
{
    sio_fifo_rx_mbox(&from_core1);
    print_str(SCENES);
    for (;;) {
        char c = 0;
        if (stdio_read(&c, 1) != 1) {
            continue;
        }
        switch (c) {
        case 'l': scene_launch(); break;
        case 'm': scene_messages(); break;
        case 'w': scene_wof(); break;
        case 'r': scene_refused(); break;
        case 'f': scene_core1_fails(core1_fault); break;
        case 'p': scene_core1_fails(core1_assert); break;
        case 's': scene_spinlock(); break;
        case 'b': scene_bench(); break;
        default: continue;
        }
        print_str("scene done\n");
        print_str(SCENES);
    }
    return 0;
}
