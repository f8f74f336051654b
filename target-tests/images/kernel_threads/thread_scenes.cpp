/*
 * Scenes of threads and the mutex in thread context: preemption, the
 * supervisor call, registers across switches, wake order, creation limits
 * and initial frames.
 */
#include <stdint.h>
#include <stdio.h>

#include "fmt.h"
#include "mutex.h"
#include "thread.h"

#include "scenes.h"

extern "C" {

/* The entry function of the threads of scene f (main.cpp). */
void *kt_frame_fn(void *arg);

/* A stack far too small for a thread (scene l), with a guard below it that
 * creating one there would overwrite; the test checks the guard. */
struct kt_tiny_stack_t {
    uint8_t guard[128];
    alignas(8) char stack[16];
};
kt_tiny_stack_t kt_tiny;

} // extern "C"

namespace kt {

namespace {

constexpr int IDLE_STACK = 192; /* for threads that never run */
alignas(8) char idle_stacks[MAXTHREADS][IDLE_STACK];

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

} // namespace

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

namespace {

/* ---- v: supervisor call ----------------------------------------------- */

void *svc_fn(void *)
{
    say("svc thread: runs");
    return nullptr;
}

} // namespace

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

namespace {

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

} // namespace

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

namespace {

/* ---- o: wake order ---------------------------------------------------- */

mutex_t order_mutex = MUTEX_INIT_LOCKED;

void *order_fn(void *arg)
{
    mutex_lock(&order_mutex);
    print_str(static_cast<const char *>(arg));
    say(": woken");
    return nullptr;
}

} // namespace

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

namespace {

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

} // namespace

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

namespace {

/* ---- f: initial frames ------------------------------------------------ */

/* Both rooms end just below their control block; 256 - 96 = 160 is a
 * multiple of 8, 252 - 96 = 156 is not. */
alignas(8) char frame_stacks[2][256];

} // namespace

void scene_frames()
{
    kernel_pid_t aligned = thread_create(frame_stacks[0], 256, 6, THREAD_CREATE_SLEEPING, kt_frame_fn,
                                         reinterpret_cast<void *>(0xA1A1A1A1), "frame8");
    kernel_pid_t offset = thread_create(frame_stacks[1], 252, 6, THREAD_CREATE_SLEEPING | THREAD_CREATE_STACKTEST,
                                        kt_frame_fn, reinterpret_cast<void *>(0xB2B2B2B2), "frame4");
    printf("frames: %d %d\n", aligned, offset);
}

} // namespace kt
