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
 *   l  thread_create's limits: a 16-byte stack, priority 16, the 33rd
 *      thread, id reuse
 *   f  two sleeping threads, one per alignment of the initial frame
 *   w  wake-ups by the handler of KT_IRQ (pended by the test) from the idle
 *      core and into a busy main
 *   r  main returns; the handler of KT_IRQ still runs afterwards
 *   m  with interrupts masked: non-blocking lock and unlock, then a lock
 *      that would block
 *   u  an unlock with interrupts masked hands the mutex to a more important
 *      thread, which runs once main unmasks
 *   h  the same inside the handler of KT_IRQ
 *   x  main overwrites its stack marker, then blocks
 *   y  the same, then a more important thread preempts it
 *   a  failed assertion in the main thread
 *   e  failed expect in the main thread
 *   k  panic in the main thread
 *   n  panic raised inside panic_app
 *
 * kt_lock_before_start is not a scene: the test jumps to it before the
 * kernel has started a thread.
 *
 * The scenes live in thread_scenes.cpp and interrupt_scenes.cpp, the
 * panics here. Anything else prints the list again. Threads and handlers print with
 * print_str, which writes straight to the console in any context.
 */
#include <stdint.h>
#include <stdio.h>

#include "assert.h"
#include "auto_init.h"
#include "fmt.h"
#include "mutex.h"
#include "panic.h"
#include "test_utils/expect.h"
#include "thread.h"

#include "scenes.h"

extern "C" {

/* The main thread's stack (kernel start-up). */
extern char main_stack[];

/* The entry function of the threads of scene f. */
void *kt_frame_fn(void *arg);

/* Zero: the assertion of scene a and the check of scene e fail. */
volatile int kt_assert_condition;

/* Set by scene n: panic_app raises a panic itself. */
volatile int kt_panic_in_panic_app;

/* Blocks on a locked mutex; the test runs it before the first thread. */
void kt_lock_before_start(void);

} // extern "C"

namespace kt {

namespace {

alignas(8) char run_stacks[4][RUN_STACK];

} // namespace

void say(const char *text)
{
    print_str(text);
    print_str("\n");
}

void say_hex(const char *text, uint32_t value)
{
    print_str(text);
    print_u32_hex(value);
    print_str("\n");
}

uint32_t queue_word(const mutex_t &mutex)
{
    return reinterpret_cast<uintptr_t>(mutex.queue.next);
}

kernel_pid_t start(int slot, uint8_t priority, int flags, thread_task_func_t fn, void *arg, const char *name)
{
    return thread_create(run_stacks[slot], RUN_STACK, priority, flags | THREAD_CREATE_STACKTEST, fn, arg, name);
}

namespace {

/* ---- x, a, k, n: stack overflow, assertion, panics -------------------- */

mutex_t never_unlocked = MUTEX_INIT_LOCKED;

void *never_runs_fn(void *)
{
    say("urgent: runs");
    return nullptr;
}

/* Overwrites its marker, then blocks (nothing else is runnable: the core
 * would idle) or is preempted by a more important thread. */
void scene_overflow(bool preempted)
{
    say("main: overwrites its marker");
    main_stack[0] = 0;
    if (preempted) {
        start(0, 5, 0, never_runs_fn, nullptr, "urgent");
    }
    else {
        mutex_lock(&never_unlocked);
    }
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

} // namespace kt

extern "C" {

using namespace kt;

void *kt_frame_fn(void *arg)
{
    return arg;
}

void kt_lock_before_start(void)
{
    static mutex_t locked = MUTEX_INIT_LOCKED;
    mutex_lock(&locked);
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
        puts("Kernel scenes: p i v g o l f w r m u h x y a e k n");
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
        case 'u': scene_unlock_masked(); break;
        case 'h': scene_lock_in_handler(); break;
        case 'x': scene_overflow(false); break;
        case 'y': scene_overflow(true); break;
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
