/*
 * Scenes for the kernel's services: time, sleep, timeouts and the blocking
 * states. After the start command the main thread (priority 7) reads one
 * command byte and plays that scene (the list in main below); each ends
 * with "scene done". Threads and handlers print with print_str. The
 * handler of KS_IRQ (a chip line without a peripheral, pended by software)
 * runs ks_irq_action, so a scene can call a service from a handler.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>

#include "cond.h"
#include "cortexm_regs.h"
#include "cpu_conf.h"
#include "fmt.h"
#include "irq.h"
#include "ktimer.h"
#include "mbox.h"
#include "msg.h"
#include "mutex.h"
#include "periph/gpio.h"
#include "pmutex.h"
#include "rp2040_regs.h"
#include "sema.h"
#include "thread.h"
#include "thread_flags.h"
#include "thread_arch.h"

#include "soak.h"

namespace ks {

constexpr unsigned KS_IRQ = 26;
constexpr int STACK = 768;
// Shared by the scenes. A slot may be given to start again once its previous thread has ended, or
// two threads would write to the same stack. The alignment is what the Arm calling convention asks
// of a stack pointer.
alignas(8) char stacks[5][STACK];

void say(const char *text)
{
    print_str(text);
    print_str("\n");
}

void say_num(const char *text, int32_t value)
{
    print_str(text);
    print_s32_dec(value);
    print_str("\n");
}

// A lower number is more important. With priority below main's 7 the new thread runs before this
// returns, unless THREAD_CREATE_WOUT_YIELD is passed; with a higher number it waits until main
// blocks.
kernel_pid_t start(int slot, uint8_t priority, thread_task_func_t fn, void *arg, const char *name, int flags = 0)
{
    return thread_create(stacks[slot], STACK, priority, flags | THREAD_CREATE_STACKTEST, fn, arg, name);
}

// Volatile because threads write it and the handler reads it. It keeps its value after the handler
// has run, so pending the line again repeats the last action.
void (*volatile irq_action)();

/* Runs `action` in the handler of KS_IRQ, now. */
void in_handler(void (*action)())
{
    // Stored before the line is pended, since the handler reads it on entry.
    irq_action = action;
    nvic_enable_irq(KS_IRQ);
    NVIC->ISPR[0] = 1UL << KS_IRQ;
    // Makes the pended interrupt take effect before the next instruction, so a caller can read the
    // action's result, such as isr_result, right after in_handler. This needs interrupts unmasked;
    // otherwise the line stays pending.
    __asm__ volatile("isb" ::: "memory");
}

// Subtracts in 64 bits and narrows afterwards, so a wrap of the low word in between does no harm.
// Right for spans under 2^32 us, about 71 minutes; a start in the future gives a huge value.
uint32_t elapsed_since(uint64_t start)
{
    return static_cast<uint32_t>(ktimer_now_us() - start);
}

/* ---- wake order: three waiters (priorities 5, 3, 3) per kind --------- */

enum class Kind { sema, mbox, cond, pmutex, mutex, send, flags_any };

// Set before the waiters are created, because they read it as soon as they run.
Kind order_kind;
sema_t order_sema = SEMA_INIT(0, 8);
msg_t order_box_mem[4];
mbox_t order_box = MBOX_INIT(order_box_mem, 4);
cond_t order_cond = COND_INIT;
mutex_t order_cond_mutex = MUTEX_INIT;
pmutex_t order_pmutex = PMUTEX_INIT;
mutex_t order_mutex = MUTEX_INIT;
kernel_pid_t order_main;

// Blocks on the object that order_kind selects, then prints its name and the result. The order of
// these lines is the wake order under test.
void *order_waiter(void *arg)
{
    const char *name = static_cast<const char *>(arg);
    int result = -1;
    msg_t m{};
    switch (order_kind) {
    case Kind::sema: result = sema_wait(&order_sema, KTIMER_FOREVER); break;
    case Kind::mbox: result = mbox_get(&order_box, &m, KTIMER_FOREVER); break;
    case Kind::cond:
        // cond_wait gives the mutex up while waiting and holds it again on return, hence the
        // unlock after it. Woken together by the broadcast, waiters pass through this mutex one by
        // one.
        mutex_lock(&order_cond_mutex);
        result = cond_wait(&order_cond, &order_cond_mutex, KTIMER_FOREVER);
        mutex_unlock(&order_cond_mutex);
        break;
    case Kind::pmutex:
        result = pmutex_lock(&order_pmutex, KTIMER_FOREVER);
        // Hands the mutex to the next waiter, so main's single unlock is enough to wake the three
        // in turn. The mutex case below works the same way.
        pmutex_unlock(&order_pmutex);
        break;
    case Kind::mutex:
        result = mutex_lock_timeout(&order_mutex, 1000000);
        mutex_unlock(&order_mutex);
        break;
    case Kind::send:
        m.type = 1;
        result = msg_send(&m, order_main, KTIMER_FOREVER);
        break;
    // The wait returns the flags it took, here 1, so that is turned into 0 to print like the other
    // kinds.
    case Kind::flags_any: result = thread_flags_wait_any(1, KTIMER_FOREVER) == 1 ? 0 : -1; break;
    }
    print_str(name);
    say_num(": woken ", result);
    return nullptr;
}

// Creates three waiters on one kind of object, then releases them from main. Main has priority 7
// and runs again once more important threads are blocked. The objects are static, so a scene has
// to leave them free or empty for the next run.
void scene_order(Kind kind)
{
    order_kind = kind;
    order_main = thread_getpid();
    if (kind == Kind::pmutex) {
        // Taken before the waiters exist; otherwise the first would find the mutex free and there
        // would be no queue to order.
        pmutex_lock(&order_pmutex, KTIMER_FOREVER);
    }
    if (kind == Kind::mutex) {
        mutex_lock(&order_mutex);
    }
    /* a first, then b and c: each blocks at once, being more important */
    static const char *const names[] = {"a", "b", "c"};
    static const uint8_t priorities[] = {5, 3, 3};
    kernel_pid_t pids[3];
    for (int i = 0; i < 3; i++) {
        pids[i] = start(i, priorities[i], order_waiter, const_cast<char *>(names[i]), names[i]);
    }
    say("main: releases");
    msg_t m{};
    switch (kind) {
    case Kind::sema:
        for (int i = 0; i < 3; i++) {
            sema_post(&order_sema);
        }
        break;
    case Kind::mbox:
        for (int i = 0; i < 3; i++) {
            mbox_put(&order_box, &m, KTIMER_NO_WAIT);
        }
        break;
    case Kind::cond:
        // The signal wakes one waiter and the broadcast the remaining two, so both calls are
        // tested on one queue.
        cond_signal(&order_cond);
        cond_broadcast(&order_cond);
        break;
    case Kind::pmutex: pmutex_unlock(&order_pmutex); break;
    case Kind::mutex: mutex_unlock(&order_mutex); break;
    case Kind::send:
        for (int i = 0; i < 3; i++) {
            // Takes one message from one blocked sender per round, which lets that sender's
            // msg_send return.
            msg_receive(&m, KTIMER_FOREVER);
        }
        break;
    case Kind::flags_any:
        // Flags go to a named thread, not to a queue, so the order is set here: c, b, then a.
        for (int i = 2; i >= 0; i--) {
            thread_flags_set(pids[i], 1);
        }
        break;
    }
    say("main: released");
}

/* ---- sleep, sleep-until and the clock -------------------------------- */

void scene_sleep()
{
    /* A short sleep first: the measured ones then run the sleep's code warm,
     * not from the flash for the first time. */
    ktimer_sleep_us(10);
    uint64_t start = ktimer_now_us();
    ktimer_sleep_us(1500);
    const uint32_t slept = elapsed_since(start);
    // The lower bound catches a wake that is too early; the 20 us above it leave room for the
    // alarm and the switch back to main.
    say(slept >= 1500 && slept < 1520 ? "sleep 1500: ok" : "sleep 1500: wrong");

    start = ktimer_now_us();
    ktimer_sleep_us(0);
    say(elapsed_since(start) < 5 ? "sleep 0: at once" : "sleep 0: slept");
    start = ktimer_now_us();
    // A due time already behind the clock has to return at once. Treated as an unsigned distance
    // it would be nearly 2^64 us away.
    ktimer_sleep_until(start - 10);
    say(elapsed_since(start) < 5 ? "sleep until the past: at once" : "sleep until the past: slept");

    /* periodic: wake at start + k * 250 µs, lateness must not grow */
    uint64_t wake = ktimer_now_us();
    const uint64_t first = wake;
    uint32_t worst = 0;
    uint32_t last = 0;
    for (int k = 1; k <= 100; k++) {
        // The next due time comes from the last due time, not from the clock. If the first wake is
        // 7 us late, the second is still due at first + 500, not at first + 507.
        wake += 250;
        ktimer_sleep_until(wake);
        // Should a wake come early, the difference wraps to a value near 2^32, so worst also
        // catches that and the lateness test fails.
        last = static_cast<uint32_t>(ktimer_now_us() - wake);
        worst = last > worst ? last : worst;
    }
    say_num("periodic: periods ", static_cast<int32_t>((wake - first) / 250));
    say(worst < 20 ? "periodic: lateness bounded" : "periodic: late");
    say(last == static_cast<uint32_t>(ktimer_now_us() - wake) || last < 20 ? "periodic: no drift" : "periodic: drift");
}

/* Every thread asleep for a second: how many alarms the kernel takes. */
void scene_tickless()
{
    ktimer_sleep_us(10);
    // Read after the short sleep so that its alarm is not counted. The unsigned difference below
    // stays right even if the counter wraps. A kernel with a periodic tick would show up here as a
    // large number.
    const uint32_t before = ktimer_interrupts;
    ktimer_sleep_us(1000000);
    say_num("alarms while asleep 1 s: ", static_cast<int32_t>(ktimer_interrupts - before));
}

/* Sleeps and a timed lock arm the alarm ahead of their block, for a due
 * time before the list's head: they wake on time, the head's timer fires on
 * time after them, and no alarm comes that nothing was due for. */
ktimer_t ahead_timer;
// Written by the callback and read by main; 0 stands for not fired. A 64-bit load takes more than
// one access on this core, so main reads it after the timer's due time has passed.
volatile uint64_t ahead_fired_at;
pmutex_t ahead_held = PMUTEX_INIT;

void ahead_cb(void *)
{
    ahead_fired_at = ktimer_now_us();
}

// Priority 5 against main's 7: it has locked the mutex and gone to sleep by the time start
// returns, so main's timed lock is sure to find the mutex held.
void *ahead_holder(void *)
{
    pmutex_lock(&ahead_held, KTIMER_FOREVER);
    ktimer_sleep_us(2500);
    pmutex_unlock(&ahead_held);
    return nullptr;
}

// Times from start_us: the timer is due at 4000, the first sleep ends at 1000, the lock gives up
// near 1600, the holder wakes near 3500 and the last sleep ends at 5000. The first two therefore
// go in front of a timer that is already armed.
void scene_arm_ahead()
{
    /* printed at the end: the console's bytes take longer than the scene */
    ktimer_sleep_us(10);
    const uint32_t before = ktimer_interrupts;
    const uint64_t start_us = ktimer_now_us();
    ahead_fired_at = 0;
    ktimer_init(&ahead_timer, ahead_cb, nullptr);
    ktimer_set(&ahead_timer, 4000, 0);
    ktimer_sleep_us(1000);
    const uint32_t slept = elapsed_since(start_us);
    /* the holder (more important) takes the mutex and sleeps until 3500 */
    start(0, 5, ahead_holder, nullptr, "holder");
    const uint64_t lock_us = ktimer_now_us();
    // 600 us is well short of the holder's 2500 us, so the wait ends by timeout and not by an
    // unlock.
    const int r = pmutex_lock(&ahead_held, 600);
    const uint32_t waited = elapsed_since(lock_us);
    ktimer_sleep_until(start_us + 5000);
    const uint32_t alarms = ktimer_interrupts - before;
    say(slept >= 1000 && slept < 1020 ? "sleep before a later timer: on time" : "sleep before a later timer: wrong");
    say_num("timed lock of a held mutex: ", r);
    say(waited >= 600 && waited < 630 ? "lock timed out on time" : "lock timed out at the wrong time");
    // Unsigned, so a timer that fires too early gives a huge value and fails the test below just
    // as a late one does.
    const uint64_t late = ahead_fired_at - (start_us + 4000);
    say(ahead_fired_at != 0 && late < 10 ? "the later timer: on time" : "the later timer: wrong");
    /* the ends of the sleep, of the lock's timeout, of the holder's sleep,
     * the timer, the end of the last sleep */
    say_num("alarms: ", static_cast<int32_t>(alarms));
}

/* The counter's low word wraps under the 64-bit clock. */
ktimer_t wrap_timer;
volatile uint64_t wrap_fired_at;

void wrap_cb(void *)
{
    wrap_fired_at = ktimer_now_us();
}

// Puts the clock 1000 us before the low word wraps. The timer of 1500 us falls 500 us after the
// wrap and the sleep of 3000 us ends 2000 us after it, so the high word should then read 1. The
// clock is not moved back, so times taken before the scene cannot be compared with later ones.
void scene_wrap()
{
    /* A timer and a sleep first, so that the measured ones run their code
     * warm, not from the flash for the first time. */
    ktimer_init(&wrap_timer, wrap_cb, nullptr);
    ktimer_set(&wrap_timer, 10, 0);
    ktimer_sleep_us(20);
    // Clears the time left by the warm-up timer, which was due within the 20 us sleep. Otherwise a
    // measured timer that failed to fire would not leave 0.
    wrap_fired_at = 0;
    /* No timer is due: the clock may be moved to just below 2^32. */
    const unsigned state = irq_disable();
    // The low word goes first: the hardware holds it back until the high word is written, then
    // loads both together. Interrupts are masked so that no handler uses the clock halfway through
    // the change.
    TIMER->TIMELW = 0xFFFFFC18; /* 2^32 - 1000 */
    TIMER->TIMEHW = 0;
    irq_restore(state);
    const uint64_t start = ktimer_now_us();
    ktimer_init(&wrap_timer, wrap_cb, nullptr);
    ktimer_set(&wrap_timer, 1500, 0);
    ktimer_sleep_us(3000);
    const uint64_t now = ktimer_now_us();
    say_num("high word after the wrap: ", static_cast<int32_t>(now >> 32));
    say(now - start >= 3000 && now - start < 3020 ? "sleep across the wrap: ok" : "sleep across the wrap: wrong");
    const uint64_t late = wrap_fired_at - (start + 1500);
    say(wrap_fired_at != 0 && late < 10 ? "timer across the wrap: on time" : "timer across the wrap: wrong");
}

/* ---- timeouts --------------------------------------------------------- */

sema_t race_sema = SEMA_INIT(0, 1);
ktimer_t race_post;

void race_post_cb(void *)
{
    sema_post(&race_sema);
}

// Lets waits run out on objects that nobody releases and checks the results and times. The last
// part makes a post and a timeout fall due together.
void scene_timeouts()
{
    sema_t empty = SEMA_INIT(0, 1);
    (void)sema_wait(&empty, 10); /* once first: the measured wait runs warm */
    uint64_t start = ktimer_now_us();
    int r = sema_wait(&empty, 2000);
    uint32_t waited = elapsed_since(start);
    say_num("sema timeout: ", r);
    say(waited >= 2000 && waited < 2030 ? "after 2000 us" : "at the wrong time");
    // Starts locked and no other thread knows of it, so both lock attempts below can end in no
    // other way than by giving up.
    mutex_t held = MUTEX_INIT_LOCKED;
    say_num("mutex no wait: ", mutex_lock_timeout(&held, KTIMER_NO_WAIT));
    say_num("mutex timeout: ", mutex_lock_timeout(&held, 500));
    // MUTEX_LOCKED marks a locked mutex with an empty queue. Another value here would mean that a
    // waiter which timed out is still linked in.
    say(held.queue.next == MUTEX_LOCKED ? "mutex still locked, no waiter" : "mutex state wrong");
    msg_t m{};
    say_num("receive timeout: ", msg_receive(&m, 300));
    say_num("flags timeout: ", thread_flags_wait_all(3, 300));
    pmutex_t owned = PMUTEX_INIT;
    say_num("mbox empty: ", mbox_get(&ks::order_box, &m, 300));
    (void)owned;

    /* A post due in the same microsecond as the timeout: exactly one wins. */
    ktimer_init(&race_post, race_post_cb, nullptr);
    start = ktimer_now_us();
    const uint64_t due = start + 1000;
    ktimer_set_at(&race_post, due, 0);
    const unsigned state = irq_disable();
    // The relative timeout is what is left until the absolute due time: if the clock reads start +
    // 12, it is 988. Interrupts are masked so that none can come between reading the clock and the
    // subtraction.
    const uint32_t timeout = static_cast<uint32_t>(due - ktimer_now_us());
    irq_restore(state);
    r = sema_wait(&race_sema, timeout);
    waited = elapsed_since(start);
    const unsigned left = sema_count(&race_sema);
    // Either the wait took the post (0, nothing left) or it timed out first and the post stayed
    // (-ETIMEDOUT, one left). Another pair means that the post was lost or counted twice.
    say((r == 0 && left == 0) || (r == -ETIMEDOUT && left == 1) ? "race: one winner, nothing lost" : "race: lost or doubled");
    say(waited >= 1000 && waited < 1020 ? "race: at the due time" : "race: wrong time");
    if (left == 1) {
        // Takes the post that lost the race, so the next run starts from a count of 0.
        sema_wait(&race_sema, KTIMER_NO_WAIT);
    }
}

/* ---- timers removed from callbacks ------------------------------------ */

ktimer_t self_remover;
ktimer_t victim;
ktimer_t remover;
volatile unsigned self_runs;
volatile unsigned victim_runs;

void self_remover_cb(void *)
{
    self_runs = self_runs + 1;
    if (self_runs == 3) {
        // Removes a periodic timer from inside its own callback; the kernel must not arm it for a
        // further period after the callback returns.
        ktimer_remove(&self_remover);
    }
}

void victim_cb(void *)
{
    victim_runs = victim_runs + 1;
}

void remover_cb(void *)
{
    ktimer_remove(&victim);
}

void remove_victim_from_irq()
{
    ktimer_remove(&victim);
}

// Removes periodic timers in three ways: from their own callback, from another timer's callback
// and from an interrupt handler. The victim is due at 100, 200 and 300 us before the remover fires
// at 350, so the period at 400 must not come.
void scene_timer_removal()
{
    ktimer_init(&self_remover, self_remover_cb, nullptr);
    ktimer_init(&victim, victim_cb, nullptr);
    ktimer_init(&remover, remover_cb, nullptr);
    ktimer_set(&self_remover, 100, 100);
    ktimer_set(&victim, 100, 100);
    ktimer_set(&remover, 350, 0);
    ktimer_sleep_us(1000);
    say_num("self-removing timer ran ", static_cast<int32_t>(self_runs));
    say_num("timer removed by another's callback ran ", static_cast<int32_t>(victim_runs));
    say(!ktimer_is_set(&self_remover) && !ktimer_is_set(&victim) && !ktimer_is_set(&remover) ? "none set" : "one still set");
    victim_runs = 0;
    ktimer_set(&victim, 100, 100);
    ktimer_sleep_us(250);
    // At 250 us the victim has been due twice, at 100 and 200. The sleep after the removal is long
    // enough for a timer that survived to raise the count.
    in_handler(remove_victim_from_irq);
    ktimer_sleep_us(500);
    say_num("timer removed from a handler ran ", static_cast<int32_t>(victim_runs));
}

/* ---- full mailbox, messages ------------------------------------------- */

msg_t small_mem[2];
mbox_t small_box = MBOX_INIT(small_mem, 2);
volatile int isr_result;

void put_from_irq()
{
    msg_t m{};
    // A value that no other put uses: if the refused put stored its message anyway, 99 would
    // appear among the values main takes out.
    m.content.value = 99;
    isr_result = mbox_put(&small_box, &m, KTIMER_NO_WAIT);
}

// More important than main, so it is already blocked on the full mailbox when main begins to take
// messages out.
void *blocked_putter(void *)
{
    msg_t m{};
    m.content.value = 3;
    say("putter: blocks on the full mailbox");
    say_num("putter: put ", mbox_put(&small_box, &m, KTIMER_FOREVER));
    return nullptr;
}

// Fills the two places with 1 and 2, tries the full box from the thread and from a handler, then
// adds a blocked putter holding 3. Main should take 1, 2, 3 in that order and leave nothing, which
// shows that refused puts stored nothing.
void scene_full_mailbox()
{
    msg_t m{};
    for (uint32_t i = 1; i <= 2; i++) {
        m.content.value = i;
        say_num("put: ", mbox_put(&small_box, &m, KTIMER_NO_WAIT));
    }
    say_num("put on full, no wait: ", mbox_put(&small_box, &m, KTIMER_NO_WAIT));
    say_num("put on full, 400 us: ", mbox_put(&small_box, &m, 400));
    in_handler(put_from_irq);
    say_num("put on full from a handler: ", isr_result);
    start(0, 5, blocked_putter, nullptr, "putter");
    for (int i = 0; i < 3; i++) {
        mbox_get(&small_box, &m, KTIMER_FOREVER);
        say_num("got ", static_cast<int32_t>(m.content.value));
    }
    say_num("left: ", static_cast<int32_t>(mbox_avail(&small_box)));
}

kernel_pid_t receiver_pid;

// Sleeps first, so that the sends from the handler and from main meet a thread that is not
// receiving. The second message is a request: 7 is answered with 8.
void *late_receiver(void *)
{
    ktimer_sleep_us(2000);
    msg_t m{};
    msg_receive(&m, KTIMER_FOREVER);
    say_num("receiver: got ", static_cast<int32_t>(m.content.value));
    msg_receive(&m, KTIMER_FOREVER);
    say_num("receiver: request ", static_cast<int32_t>(m.content.value));
    msg_t reply{};
    reply.content.value = m.content.value + 1;
    say_num("receiver: reply ", msg_reply(&m, &reply));
    // The first reply has already released the sender, so this one goes to a thread that no longer
    // waits for a reply.
    say_num("receiver: reply again ", msg_reply(&m, &reply));
    return nullptr;
}

volatile int isr_send_result;

void send_from_irq()
{
    msg_t m{};
    // Must not wait, being in a handler. The result is kept in a variable for main to print.
    isr_send_result = msg_send(&m, receiver_pid, KTIMER_NO_WAIT);
}

void scene_messages()
{
    receiver_pid = start(0, 5, late_receiver, nullptr, "receiver");
    in_handler(send_from_irq);
    say_num("send from a handler to a busy thread: ", isr_send_result);
    const uint64_t start_us = ktimer_now_us();
    msg_t m{};
    m.content.value = 41;
    const int r = msg_send(&m, receiver_pid, KTIMER_FOREVER);
    say_num("main: send returned ", r);
    say(elapsed_since(start_us) >= 2000 ? "main: blocked until received" : "main: did not block");
    m.content.value = 7;
    msg_t reply{};
    say_num("main: send_receive ", msg_send_receive(&m, &reply, receiver_pid, KTIMER_FOREVER));
    say_num("main: reply ", static_cast<int32_t>(reply.content.value));
    ktimer_sleep_us(100);
    say_num("main: send to no thread ", msg_send(&m, 30, KTIMER_NO_WAIT));
    // This storage is on main's stack and stays attached to the thread once the queue is set up,
    // so it has to be detached before the function returns.
    msg_t queue[4];
    say_num("main: queue of 3 ", msg_init_queue(queue, 3));
    say_num("main: queue of 4 ", msg_init_queue(queue, 4));
    // Five sends for four places: 0 to 3 fit and the fifth meets a full queue. Without waiting,
    // because main is its own receiver and would otherwise block itself.
    for (uint32_t i = 0; i < 5; i++) {
        m.content.value = i;
        print_str("main: to itself ");
        say_num("", msg_send(&m, thread_getpid(), KTIMER_NO_WAIT));
    }
    say_num("main: queued ", static_cast<int32_t>(msg_avail()));
    while (msg_receive(&m, KTIMER_NO_WAIT) == 0) {
        say_num("main: took ", static_cast<int32_t>(m.content.value));
    }
    // Detaches the queue, emptied by the loop above. Left in place, later messages to main would
    // be written into a stack frame that is gone.
    thread_get_active()->msg_array = nullptr;
    thread_get_active()->msg_queue.mask = UINT32_MAX;
}

/* ---- owned mutex: inheritance through a chain, two held -------------- */

pmutex_t m1 = PMUTEX_INIT;
pmutex_t m2 = PMUTEX_INIT;
pmutex_t m3 = PMUTEX_INIT;
pmutex_t rec = PMUTEX_INIT_RECURSIVE;
sema_t go_low = SEMA_INIT(0, 1);
sema_t go_mid = SEMA_INIT(0, 1);
// Main sets these before low and mid first run: both are less important than main and start while
// it sleeps.
kernel_pid_t low_pid;
kernel_pid_t mid_pid;

// Looks the thread up by pid without a check, so the thread must still exist. Callers ask about
// themselves or about a thread known to be blocked or waiting to run.
uint8_t priority_of(kernel_pid_t pid)
{
    return sched_threads[pid]->priority;
}

// Holds m1 until main posts go_low. With high waiting for mid and mid waiting for low, it should
// report 3 for both; after the unlock nothing lends it priority and it is back at 10.
void *chain_low(void *)
{
    pmutex_lock(&m1, KTIMER_FOREVER);
    sema_wait(&go_low, KTIMER_FOREVER);
    say_num("low: priority ", priority_of(low_pid));
    say_num("low: mid at ", priority_of(mid_pid));
    pmutex_unlock(&m1);
    say_num("low: back to ", priority_of(low_pid));
    return nullptr;
}

// Still lent priority 3 when it gets m1, because high waits for m2. Giving up m1 changes nothing
// in that; giving up m2 takes it back to 8.
void *chain_mid(void *)
{
    pmutex_lock(&m2, KTIMER_FOREVER);
    say("mid: waits for m1");
    pmutex_lock(&m1, KTIMER_FOREVER);
    say_num("mid: has m1 at ", priority_of(mid_pid));
    pmutex_unlock(&m1);
    pmutex_unlock(&m2);
    say_num("mid: back to ", priority_of(mid_pid));
    return nullptr;
}

void *chain_high(void *)
{
    say("high: waits for m2");
    pmutex_lock(&m2, KTIMER_FOREVER);
    say("high: has m2");
    pmutex_unlock(&m2);
    return nullptr;
}

void *two_held_waiter(void *arg)
{
    auto *mutex = static_cast<pmutex_t *>(arg);
    pmutex_lock(mutex, KTIMER_FOREVER);
    pmutex_unlock(mutex);
    return nullptr;
}

void scene_inheritance()
{
    /* low 10 holds m1; mid 8 holds m2 and waits for m1; high 3 waits for m2 */
    /* the sleeps let each print its line and block */
    low_pid = start(0, 10, chain_low, nullptr, "low");
    ktimer_sleep_us(100); /* low runs and holds m1 */
    mid_pid = start(1, 8, chain_mid, nullptr, "mid");
    ktimer_sleep_us(5000);
    start(2, 3, chain_high, nullptr, "high");
    say_num("main: low at ", priority_of(low_pid));
    say_num("main: mid at ", priority_of(mid_pid));
    // Low now has high's priority and overtakes main here, if the inheritance went through the
    // whole chain.
    sema_post(&go_low);
    // Low falls back to 10 after its unlock and needs main asleep to finish. It and mid must have
    // ended before their stacks, slots 0 and 1, are used again below.
    ktimer_sleep_us(30000);

    /* main holds m1 and m3; waiters of 5 on m1 and 4 on m3 */
    const uint8_t base = thread_get_active()->priority;
    pmutex_lock(&m1, KTIMER_FOREVER);
    pmutex_lock(&m3, KTIMER_FOREVER);
    start(0, 5, two_held_waiter, &m1, "w5");
    start(1, 4, two_held_waiter, &m3, "w4");
    // The most important waiter on either mutex counts: 4 here. Unlocking m3 leaves the waiter of
    // 5 on m1, so main goes to 5, and unlocking m1 brings it back to 7. Going straight to the base
    // at the first unlock would show 7 too soon.
    say_num("main: holding two, at ", thread_get_active()->priority);
    pmutex_unlock(&m3);
    say_num("main: m3 unlocked, at ", thread_get_active()->priority);
    pmutex_unlock(&m1);
    say_num("main: both unlocked, at ", thread_get_active()->priority);
    say(thread_get_active()->priority == base ? "main: base restored" : "main: base lost");

    say_num("recursive: lock ", pmutex_lock(&rec, KTIMER_NO_WAIT));
    say_num("recursive: again ", pmutex_lock(&rec, KTIMER_NO_WAIT));
    say_num("recursive: unlock ", pmutex_unlock(&rec));
    // Two locks need two unlocks, so after the first one main is still the owner. The third unlock
    // below comes from a thread that no longer holds it.
    say_num("recursive: still held ", rec.owner == thread_get_active());
    say_num("recursive: unlock ", pmutex_unlock(&rec));
    say_num("recursive: unlock once more ", pmutex_unlock(&rec));
    // The comma operator drops the first lock's result and prints the second's: the owner locking
    // a non-recursive mutex again.
    say_num("plain: lock twice ", (pmutex_lock(&m1, KTIMER_NO_WAIT), pmutex_lock(&m1, KTIMER_NO_WAIT)));
    pmutex_unlock(&m1);
}

/* ---- flags ------------------------------------------------------------ */

kernel_pid_t flag_waiter_pid;

void set_flag_from_irq()
{
    thread_flags_set(flag_waiter_pid, 4);
}

// Mask 3 needs both 1 and 2, so main's first set does not wake it. Mask 12 is met by the 4 from
// the handler. The 16 set along with 2 is in neither mask and stays until the clear, so the lines
// should show 3, 4 and 16.
void *flag_waiter(void *)
{
    say_num("waiter: all of 3 took ", thread_flags_wait_all(3, KTIMER_FOREVER));
    say_num("waiter: any of 12 took ", thread_flags_wait_any(12, KTIMER_FOREVER));
    say_num("waiter: left ", thread_flags_clear(0xffff));
    return nullptr;
}

void scene_flags()
{
    flag_waiter_pid = start(0, 5, flag_waiter, nullptr, "waiter");
    say("main: sets 1");
    thread_flags_set(flag_waiter_pid, 1);
    say("main: sets 2");
    thread_flags_set(flag_waiter_pid, 2 | 16);
    say("main: sets 4 from a handler");
    in_handler(set_flag_from_irq);
    say_num("main: set on no thread ", thread_flags_set(31, 1));
    say_num("main: wait for nothing ", thread_flags_wait_any(0, KTIMER_NO_WAIT));
}

/* ---- round robin ------------------------------------------------------ */

sema_t spin_done = SEMA_INIT(0, 1);

// Each turn burns 300 us of clock time, including time spent preempted. That is longer than the
// 200 us slice, so with slices on, a thread is cut off in mid-turn.
void *spinner(void *arg)
{
    const char *name = static_cast<const char *>(arg);
    for (int i = 0; i < 3; i++) {
        const uint64_t until = ktimer_now_us() + 300;
        while (ktimer_now_us() < until) {
        }
        /* one line at a time: the slice may end anywhere else */
        const unsigned state = irq_disable();
        print_str(name);
        say(" turn");
        irq_restore(state);
    }
    /* stays, so that no end-of-thread report mixes into the turns */
    sema_wait(&spin_done, KTIMER_FOREVER);
    return nullptr;
}

// Two of these at one priority show that a yield goes to the back of the queue: x, y, x, y.
void *yielder(void *arg)
{
    const char *name = static_cast<const char *>(arg);
    for (int i = 0; i < 2; i++) {
        print_str(name);
        say(" before yield");
        thread_yield();
    }
    sema_wait(&spin_done, KTIMER_FOREVER);
    return nullptr;
}

void scene_yield()
{
    // Created without a switch, so that x and y are both ready before either runs. Otherwise x
    // would run alone, with nobody to yield to.
    start(0, 5, yielder, const_cast<char *>("x"), "x", THREAD_CREATE_WOUT_YIELD);
    start(1, 5, yielder, const_cast<char *>("y"), "y", THREAD_CREATE_WOUT_YIELD);
    // Gives the processor away. Main, less important, comes back when both have blocked, however
    // short the sleep.
    ktimer_sleep_us(10);
    say("main: alone, yields");
    thread_yield();
    say("main: back at once");
}

// Without slices x finishes its three turns before y starts, as nothing takes the processor from
// it; with slices the turns of the two mix.
void scene_round_robin(bool slice)
{
    if (slice) {
        sched_set_time_slice(200);
    }
    start(0, 5, spinner, const_cast<char *>("x"), "x", THREAD_CREATE_WOUT_YIELD);
    start(1, 5, spinner, const_cast<char *>("y"), "y", THREAD_CREATE_WOUT_YIELD);
    ktimer_sleep_us(20000);
    // The slice is a setting of the whole scheduler, so it is turned off again for the scenes that
    // follow.
    sched_set_time_slice(0);
}

/* ---- GPIO levels and pin interrupts ----------------------------------- */

constexpr gpio_t OUT_PIN = 14;
constexpr gpio_t IN_PIN = 15;
sema_t edges = SEMA_INIT(0, 16);

// Runs in the pin's interrupt. The semaphore counts, so edges that come while main is printing are
// kept for its next wait.
void edge_cb(void *arg)
{
    sema_post(static_cast<sema_t *>(arg));
}

void scene_gpio()
{
    say_num("init out: ", gpio_init(OUT_PIN, GPIO_OUT));
    const struct {
        void (*op)(gpio_t);
        const char *name;
    } ops[] = {{gpio_set, "set"}, {gpio_toggle, "toggle"}, {gpio_toggle, "toggle"}, {gpio_clear, "clear"}};
    // Expected levels: set 1, toggle 0, toggle 1, clear 0.
    for (const auto &o : ops) {
        o.op(OUT_PIN);
        print_str(o.name);
        say_num(": ", gpio_read(OUT_PIN));
    }
    // A value other than 1, to check that non-zero counts as high.
    gpio_write(OUT_PIN, 7);
    say_num("write 7: ", gpio_read(OUT_PIN));
    gpio_write(OUT_PIN, 0);
    say_num("write 0: ", gpio_read(OUT_PIN));
    say_num("interrupt on an output: ", gpio_init_int(OUT_PIN, GPIO_OUT, GPIO_BOTH, edge_cb, &edges));
    say_num("interrupt without callback: ", gpio_init_int(IN_PIN, GPIO_IN_PU, GPIO_BOTH, nullptr, nullptr));
    say_num("interrupt on both edges: ", gpio_init_int(IN_PIN, GPIO_IN_PU, GPIO_BOTH, edge_cb, &edges));
    say_num("input, pulled up: ", gpio_read(IN_PIN));
    /* the test drives the input low, high, low, high meanwhile */
    for (int i = 0; i < 4; i++) {
        // The level is read after the wake, not at the edge, so the input has to hold each level
        // until its line has been printed.
        const int r = sema_wait(&edges, 100000);
        print_str("edge ");
        say_num(r == 0 ? "seen, level " : "missed ", gpio_read(IN_PIN));
    }
    gpio_irq_disable(IN_PIN);
    say_num("edges while disabled: ", sema_wait(&edges, 30000));
}

/* ---- bad input and panics --------------------------------------------- */

void scene_bad_input()
{
    sema_t zero{};
    mbox_t zero_box{};
    cond_t zero_cond{};
    pmutex_t zero_pmutex{};
    msg_t m{};
    mutex_t mutex = MUTEX_INIT;
    say_num("sema not initialised, wait: ", sema_wait(&zero, KTIMER_FOREVER));
    say_num("sema not initialised, post: ", sema_post(&zero));
    say_num("mbox not initialised: ", mbox_get(&zero_box, &m, KTIMER_FOREVER));
    say_num("cond not initialised: ", cond_wait(&zero_cond, &mutex, KTIMER_FOREVER));
    say_num("pmutex not initialised: ", pmutex_lock(&zero_pmutex, KTIMER_FOREVER));
    say_num("pmutex unlock not held: ", pmutex_unlock(&m1));
    say_num("message to no thread: ", msg_send(&m, 0, KTIMER_FOREVER));
    say_num("message to a pid out of range: ", msg_send(&m, 200, KTIMER_FOREVER));
    say_num("reply to one not waiting: ", msg_reply(&m, &m));
    sema_t one = SEMA_INIT(1, 1);
    say_num("sema full, post: ", sema_post(&one));
    // Goes through the count of a semaphore that starts full: this takes the one unit, the next
    // finds none, and the post puts it back so that the endless wait returns at once.
    say_num("timeout 0, available: ", sema_wait(&one, KTIMER_NO_WAIT));
    say_num("timeout 0, none: ", sema_wait(&one, KTIMER_NO_WAIT));
    sema_post(&one);
    say_num("largest timeout, available: ", sema_wait(&one, KTIMER_FOREVER));
    say_num("sema init max 0: ", sema_init(&zero, 0, 0));
    say_num("mbox init size 3: ", mbox_init(&zero_box, &m, 3));
    ktimer_t bare{};
    say_num("timer without callback: ", ktimer_set(&bare, 10, 0));
}

sema_t never = SEMA_INIT(0, 1);

void wait_in_handler()
{
    sema_wait(&never, KTIMER_FOREVER);
}

// A handler cannot block. The line after it is printed only if the wait came back and the handler
// ended.
void scene_block_in_handler()
{
    in_handler(wait_in_handler);
    say("main: went on");
}

// With interrupts masked the alarm that would end the sleep cannot be taken. The line after it
// shows whether the sleep came back all the same.
void scene_block_masked()
{
    irq_disable();
    ktimer_sleep_us(10);
    say("main: went on");
}

} // namespace ks

// Sets the action without enabling or pending the line, for code that does this itself.
void ks_set_irq_action(void (*action)())
{
    ks::irq_action = action;
}

extern "C" {

using namespace ks;

void isr_swi0(void)
{
    // The line may be pended before an action has been set.
    if (irq_action) {
        irq_action();
    }
    // Comes after the action, so that a thread the action has woken can be switched to when the
    // handler ends.
    cortexm_isr_end();
}

// Scenes run one after another on the main thread, so what one leaves behind, such as main's
// priority, its message queue or a held mutex, is what the next one finds.
int main(void)
{
    for (;;) {
        puts("Service scenes: s S b m c p u q f o x t e w r R y g a l M i h k z");
        switch (getchar()) {
        case 's': scene_order(Kind::sema); break;
        case 'S': scene_order(Kind::send); break;
        case 'b': scene_order(Kind::mbox); break;
        case 'm': scene_order(Kind::mutex); break;
        case 'c': scene_order(Kind::cond); break;
        case 'p': scene_order(Kind::pmutex); break;
        case 'u': scene_order(Kind::flags_any); break;
        case 'q': scene_sleep(); break;
        case 'f': scene_flags(); break;
        case 'o': scene_timeouts(); break;
        case 'x': scene_timer_removal(); break;
        case 't': scene_tickless(); break;
        case 'e': scene_arm_ahead(); break;
        case 'w': scene_wrap(); break;
        case 'r': scene_round_robin(false); break;
        case 'R': scene_round_robin(true); break;
        case 'y': scene_yield(); break;
        case 'g': scene_gpio(); break;
        case 'a': scene_full_mailbox(); break;
        case 'l': scene_messages(); break;
        case 'M': scene_inheritance(); break;
        case 'i': scene_bad_input(); break;
        case 'h': scene_block_in_handler(); break;
        case 'k': scene_block_masked(); break;
        case 'z': soak_run(); break;
        // Goes on with the loop, not to the line after the switch: an unknown byte, such as a
        // newline, prints the menu again without "scene done".
        default: continue;
        }
        say("scene done");
    }
}

} // extern "C"
