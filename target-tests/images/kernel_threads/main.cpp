/*
 * Scenes for the kernel: threads, scheduling, the mutex and panics. After
 * the start command the main thread (priority 7) reads one command byte
 * from the console and plays that scene:
 *
 *   p  preemption: a more important thread runs at once, equal ones wait
 *      their turn, first come first served
 *   i  an interrupt handler hands a mutex to a more important thread
 *   v  a supervisor call asks for a scheduling decision
 *   g  r4..r11 of two threads survive switches back and forth
 *   o  waiters of priorities 5, 3, 3 woken by successive unlocks
 *   l  thread_create's limits: priority 16, the 33rd thread, id reuse
 *   f  two sleeping threads, one per alignment of the initial frame
 *   w  wake-ups by the handler of KT_IRQ (pended by the test) from the idle
 *      core and into a busy main
 *   r  main returns; the handler of KT_IRQ still runs afterwards
 *   m  with interrupts masked: non-blocking lock and unlock, then a lock
 *      that would block
 *   h  the same inside the handler of KT_IRQ
 *   x  main overwrites its stack marker, then blocks
 *   a  failed assertion in the main thread
 *   e  failed expect in the main thread
 *   k  panic in the main thread
 *   n  panic raised inside panic_app
 *
 * kt_lock_before_start is not a scene: the test jumps to it before the
 * kernel has started a thread.
 *
 * Anything else prints the list again. Threads and handlers print with
 * print_str, which writes straight to the console in any context.
 */
#include <stdint.h>
#include <stdio.h>

#include "assert.h"
#include "auto_init.h"
#include "cortexm_regs.h"
#include "cpu_conf.h"
#include "fmt.h"
#include "irq.h"
#include "mutex.h"
#include "panic.h"
#include "test_utils/expect.h"
#include "thread.h"
#include "thread_arch.h"

extern "C" {

/* The main thread's stack (kernel start-up). */
extern char main_stack[];

/* The entry function of the threads of scene f. */
void *kt_frame_fn(void *arg);

/* Zero: the assertion of scene a and the check of scene e fail. */
volatile int kt_assert_condition;

/* Set by scene n: panic_app raises a panic itself. */
volatile int kt_panic_in_panic_app;

/* A stack far too small for a thread (scene l), with a guard below it that
 * creating one there would overwrite; the test checks the guard. */
struct kt_tiny_stack_t {
    uint8_t guard[128];
    alignas(8) char stack[16];
};
kt_tiny_stack_t kt_tiny;

/* Blocks on a locked mutex; the test runs it before the first thread. */
void kt_lock_before_start(void);

} // extern "C"

namespace {

/* A chip line without a peripheral; this image binds its handler. */
constexpr IRQn_Type KT_IRQ = static_cast<IRQn_Type>(26);

constexpr int RUN_STACK = 1024;   /* for threads that print */
constexpr int IDLE_STACK = 128;   /* for threads that never run */

alignas(8) char run_stacks[4][RUN_STACK];
alignas(8) char idle_stacks[MAXTHREADS][IDLE_STACK];

void say(const char *text)
{
    print_str(text);
    print_str("\n");
}

void say_hex(const char *text, uint32_t value)
{
    static const char digits[] = "0123456789abcdef";
    char hex[9];
    for (int i = 0; i < 8; ++i) {
        hex[i] = digits[(value >> (28 - 4 * i)) & 0xF];
    }
    hex[8] = '\0';
    print_str(text);
    say(hex);
}

uint32_t queue_word(const mutex_t &mutex)
{
    return reinterpret_cast<uintptr_t>(mutex.queue.next);
}

kernel_pid_t start(int slot, uint8_t priority, int flags, thread_task_func_t fn, void *arg, const char *name)
{
    return thread_create(run_stacks[slot], RUN_STACK, priority, flags | THREAD_CREATE_STACKTEST, fn, arg, name);
}

/* ---- p: preemption and equal priorities ------------------------------- */

mutex_t handover = MUTEX_INIT_LOCKED;

void *urgent_fn(void *arg)
{
    print_str("urgent: runs, arg ");
    say(static_cast<const char *>(arg));
    return nullptr;
}

void *peer_fn(void *arg)
{
    print_str(static_cast<const char *>(arg));
    say(": runs");
    return nullptr;
}

/* main waits on handover: hand it over. Equal priority, so main only
 * becomes runnable, behind peer2. */
void *first_peer_fn(void *arg)
{
    peer_fn(arg);
    mutex_unlock(&handover);
    print_str(static_cast<const char *>(arg));
    say(": unlocked");
    return nullptr;
}

void scene_preempt()
{
    say("main: create urgent");
    start(0, 5, 0, urgent_fn, const_cast<char *>("arg-ok"), "urgent");
    say("main: back");
    start(1, THREAD_PRIORITY_MAIN, 0, first_peer_fn, const_cast<char *>("peer1"), "peer1");
    start(2, THREAD_PRIORITY_MAIN, 0, peer_fn, const_cast<char *>("peer2"), "peer2");
    say("main: peers created");
    mutex_lock(&handover);
    say("main: resumed");
}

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

void scene_irq_handover()
{
    start(0, 5, 0, irq_waiter_fn, nullptr, "waiter");
    say("main: pend irq");
    pend_kt_irq();
    say("main: after irq");
}

/* ---- v: supervisor call ----------------------------------------------- */

void *svc_fn(void *)
{
    say("svc thread: runs");
    return nullptr;
}

void scene_svc()
{
    start(0, 5, THREAD_CREATE_WOUT_YIELD, svc_fn, nullptr, "svc");
    say("main: svc");
    __asm__ volatile("svc #0" : : : "memory");
    say("main: after svc");

    /* Nothing more important is runnable: the same thread goes on, and
     * its saved stack pointer is left alone. */
    char *saved_sp = thread_get_active()->sp;
    __asm__ volatile("svc #0" : : : "memory");
    say(thread_get_active()->sp == saved_sp ? "main: continues, sp untouched" : "main: sp changed");
}

/* ---- g: callee-saved registers across switches ----------------------- */

/* r4..r11 each thread loads before it is switched out, and what it finds in
 * them once it runs again. */
uint32_t regs_main_in[8] = {0xA4A40004, 0xA5A50005, 0xA6A60006, 0xA7A70007,
                            0xA8A80008, 0xA9A90009, 0xAAAA000A, 0xABAB000B};
uint32_t regs_other_in[8] = {0xB4B40004, 0xB5B50005, 0xB6B60006, 0xB7B70007,
                             0xB8B80008, 0xB9B90009, 0xBABA000A, 0xBBBB000B};
uint32_t regs_main_out[8];
uint32_t regs_other_out[8];
mutex_t regs_mutex = MUTEX_INIT_LOCKED;

} // namespace

extern "C" {

/* registers.S: loads r4..r11 from `in`, calls `action` (which switches to
 * the other thread and back), stores r4..r11 to `out`. */
void kt_with_registers(const uint32_t *in, uint32_t *out, void (*action)(void));

void kt_svc(void)
{
    __asm__ volatile("svc #0" : : : "memory");
}

void kt_block_on_regs_mutex(void)
{
    mutex_lock(&regs_mutex);
}

} // extern "C"

namespace {

void *regs_other_fn(void *)
{
    /* Blocks inside: main runs until it unlocks. */
    kt_with_registers(regs_other_in, regs_other_out, kt_block_on_regs_mutex);
    return nullptr;
}

void report_registers(const char *who, const uint32_t *in, const uint32_t *out)
{
    bool same = true;
    for (int i = 0; i < 8; ++i) {
        same = same && in[i] == out[i];
    }
    print_str(who);
    say(same ? ": r4..r11 kept" : ": r4..r11 changed");
}

void scene_registers()
{
    start(0, 5, THREAD_CREATE_WOUT_YIELD, regs_other_fn, nullptr, "regs");
    /* The supervisor call switches to the more important thread; it blocks
     * and main comes back. */
    kt_with_registers(regs_main_in, regs_main_out, kt_svc);
    mutex_unlock(&regs_mutex);
    report_registers("main", regs_main_in, regs_main_out);
    report_registers("other", regs_other_in, regs_other_out);
}

/* ---- o: wake order ---------------------------------------------------- */

mutex_t order_mutex = MUTEX_INIT_LOCKED;

void *order_fn(void *arg)
{
    mutex_lock(&order_mutex);
    print_str(static_cast<const char *>(arg));
    say(": woken");
    return nullptr;
}

void scene_wake_order()
{
    /* Each is more important than main: it runs at once and blocks. */
    start(0, 5, 0, order_fn, const_cast<char *>("p5"), "p5");
    start(1, 3, 0, order_fn, const_cast<char *>("p3a"), "p3a");
    start(2, 3, 0, order_fn, const_cast<char *>("p3b"), "p3b");
    for (int i = 0; i < 3; ++i) {
        say("main: unlock");
        mutex_unlock(&order_mutex);
    }
    say_hex("main: queue ", queue_word(order_mutex));
    mutex_unlock(&order_mutex);
    mutex_unlock(&order_mutex);
    say_hex("main: unlocked twice, queue ", queue_word(order_mutex));
}

/* ---- l: creation limits ----------------------------------------------- */

constexpr kernel_pid_t ENDER_PID = 10;
mutex_t ender_mutex = MUTEX_INIT_LOCKED;

void *ender_fn(void *)
{
    mutex_unlock(&ender_mutex);
    return nullptr;
}

void *never_fn(void *)
{
    return nullptr;
}

void scene_limits()
{
    printf("16-byte stack: %d\n", thread_create(kt_tiny.stack, sizeof(kt_tiny.stack), 9, THREAD_CREATE_SLEEPING,
                                                never_fn, nullptr, "tiny"));
    printf("priority 16: %d\n", thread_create(idle_stacks[0], IDLE_STACK, 16, THREAD_CREATE_SLEEPING,
                                              never_fn, nullptr, "bad"));
    printf("priority 15: %d\n", thread_create(idle_stacks[0], IDLE_STACK, 15, THREAD_CREATE_SLEEPING,
                                              never_fn, nullptr, "low"));
    for (kernel_pid_t pid = 3; pid <= KERNEL_PID_LAST; ++pid) {
        if (pid == ENDER_PID) {
            start(0, THREAD_PRIORITY_MAIN, 0, ender_fn, nullptr, "ender");
        }
        else {
            thread_create(idle_stacks[pid - 2], IDLE_STACK, 9, THREAD_CREATE_SLEEPING, never_fn, nullptr, "idle");
        }
    }
    printf("threads: %d\n", sched_num_threads);
    printf("33rd: %d\n", thread_create(idle_stacks[MAXTHREADS - 1], IDLE_STACK, 9, THREAD_CREATE_SLEEPING,
                                       never_fn, nullptr, "33rd"));
    /* Let the ender run and end: it is as important as main. */
    mutex_lock(&ender_mutex);
    printf("after end: %d threads, name of %d: %s\n", sched_num_threads, ENDER_PID,
           thread_getname(ENDER_PID) ? thread_getname(ENDER_PID) : "(none)");
    printf("reused: %d\n", thread_create(idle_stacks[MAXTHREADS - 1], IDLE_STACK, 9, THREAD_CREATE_SLEEPING,
                                         never_fn, nullptr, "again"));
}

/* ---- f: initial frames ------------------------------------------------ */

/* Both rooms end just below their control block; 256 - 48 = 208 is a
 * multiple of 8, 252 - 48 = 204 is not. */
alignas(8) char frame_stacks[2][256];

void scene_frames()
{
    kernel_pid_t aligned = thread_create(frame_stacks[0], 256, 6, THREAD_CREATE_SLEEPING, kt_frame_fn,
                                         reinterpret_cast<void *>(0xA1A1A1A1), "frame8");
    kernel_pid_t offset = thread_create(frame_stacks[1], 252, 6, THREAD_CREATE_SLEEPING | THREAD_CREATE_STACKTEST,
                                        kt_frame_fn, reinterpret_cast<void *>(0xB2B2B2B2), "frame4");
    printf("frames: %d %d\n", aligned, offset);
}

/* ---- w: wake-ups from an interrupt ------------------------------------ */

/* Each KT_IRQ of the scene unlocks the next of these, quietly. */
mutex_t wake_main = MUTEX_INIT_LOCKED;
mutex_t wake_a = MUTEX_INIT_LOCKED;
mutex_t wake_b = MUTEX_INIT_LOCKED;
mutex_t wake_c = MUTEX_INIT_LOCKED;
mutex_t *const wake_targets[] = {&wake_main, &wake_a, &wake_b, &wake_main, &wake_c};
volatile unsigned wake_next;
volatile bool busy_done;

void *wake_fn(void *arg)
{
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

void scene_wake_ups()
{
    start(0, 5, 0, wake_fn, &wake_a, "a");
    start(1, 6, 0, wake_fn, &wake_b, "b");
    irq_mode = IrqMode::wake;
    nvic_enable_irq(KT_IRQ);
    /* Idle: first main itself is woken, the thread that blocked last; then
     * a and b, which did not block last, and main again. */
    say("main: idle");
    mutex_lock(&wake_main);
    say("main: woken");
    mutex_lock(&wake_main);
    say("main: woken again");
    /* Busy: a more important thread preempts main's loop. */
    start(2, 5, 0, end_busy_fn, &wake_c, "c");
    say("main: busy");
    while (!busy_done) {
    }
    irq_mode = IrqMode::unlock;
}

/* ---- r: main returns -------------------------------------------------- */

void scene_return()
{
    irq_mode = IrqMode::report;
    nvic_enable_irq(KT_IRQ);
    say("main: returns");
}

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

void scene_lock_masked()
{
    irq_disable();
    lock_where_no_thread_waits("masked");
}

void scene_lock_in_handler()
{
    irq_mode = IrqMode::lock;
    pend_kt_irq();
    say("main: went on");
}

/* ---- x, a, k, n: stack overflow, assertion, panics -------------------- */

mutex_t never_unlocked = MUTEX_INIT_LOCKED;

void scene_overflow()
{
    say("main: overwrites its marker");
    main_stack[0] = 0;
    mutex_lock(&never_unlocked);
    say("main: not stopped");
}

void scene_assert()
{
    say("main: assert");
    assert(kt_assert_condition);
    say("main: went past the assertion");
}

void scene_expect()
{
    say("main: expect");
    expect(kt_assert_condition);
    say("main: went past the check");
}

void scene_panic()
{
    core_panic(PANIC_UNDEFINED, "kernel scene panic");
}

void scene_panic_in_hook()
{
    kt_panic_in_panic_app = 1;
    core_panic(PANIC_UNDEFINED, "outer panic");
}

} // namespace

extern "C" {

void *kt_frame_fn(void *arg)
{
    return arg;
}

void kt_lock_before_start(void)
{
    static mutex_t locked = MUTEX_INIT_LOCKED;
    mutex_lock(&locked);
}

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

void panic_app(core_panic_t crash_code, const char *message)
{
    print_str("panic_app: ");
    print_u32_dec(crash_code);
    print_str(" ");
    say(message);
    if (kt_panic_in_panic_app) {
        core_panic(PANIC_GENERAL_ERROR, "inner panic");
    }
}

/* Auto-init entries around the start synchronisation (1460): this one and
 * kt_init_early in the C source auto_init_c.c. The table runs them by
 * priority, not by the order of their objects or definitions. */
void kt_init_late(void)
{
    puts("auto_init: 2000");
}

AUTO_INIT(kt_init_late, 2000);

int main(void)
{
    /* Nothing calls it; the reference keeps --gc-sections from dropping it. */
    __asm__ volatile("" : : "r"(kt_lock_before_start));

    for (;;) {
        puts("Kernel scenes: p i v g o l f w r m h x a e k n");
        switch (getchar()) {
        case 'p': scene_preempt(); break;
        case 'i': scene_irq_handover(); break;
        case 'v': scene_svc(); break;
        case 'g': scene_registers(); break;
        case 'o': scene_wake_order(); break;
        case 'l': scene_limits(); break;
        case 'f': scene_frames(); break;
        case 'w': scene_wake_ups(); break;
        case 'r': scene_return(); return 0;
        case 'm': scene_lock_masked(); break;
        case 'h': scene_lock_in_handler(); break;
        case 'x': scene_overflow(); break;
        case 'a': scene_assert(); break;
        case 'e': scene_expect(); break;
        case 'k': scene_panic(); break;
        case 'n': scene_panic_in_hook(); break;
        default: continue;
        }
        say("scene done");
    }
}

} // extern "C"
