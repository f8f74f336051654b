// Host stand-ins of the CPU layer, the panic and the stack report.
#include "fake_arch.hpp"

#include <cstdio>
#include <cstring>

extern "C" {
#include "cpu.h"
#include "stdio_base.h"
}

// Calls that never return on the target end here as C++ exceptions, so a test can catch them and
// examine the state the kernel left behind. Others leave a trace in `fake` or in the yield
// counter. SetUp() puts the kernel's globals and these records back to a start state; create()
// then adds threads and reschedule() takes the decision a test checks.
FakeArch fake;
alignas(16) char KernelTest::stacks[MAXTHREADS + 1][KernelTest::STACK_SIZE];

extern "C" {

unsigned int fake_yield_requests;

char *thread_stack_init(thread_task_func_t, void *, void *stack_start, int stack_size)
{
    auto *top = reinterpret_cast<uintptr_t *>(static_cast<char *>(stack_start) + stack_size);
    uintptr_t *sp = top - FAKE_FRAME_WORDS;
    std::memset(sp, 0, FAKE_FRAME_WORDS * sizeof(uintptr_t));
    return reinterpret_cast<char *>(sp);
}

void cpu_switch_context_exit(void)
{
    // Unmask before throwing: the kernel may get here with interrupts masked, and no later code of
    // its own would restore the mask.
    fake_primask = 0;
    throw ContextExit{};
}

void sched_arch_idle(void)
{
    // Steps count only while a hook is set. The 101st step throws, so a hook that wakes no thread
    // cannot loop forever.
    if (!fake.on_idle || ++fake.idle_steps > 100) {
        throw std::logic_error("the scheduler idles with nothing to wake it");
    }
    fake.on_idle();
}

void core_panic(core_panic_t crash_code, const char *message)
{
    throw KernelPanic{crash_code, message};
}

void _assert_panic(void)
{
    throw AssertionFailed{};
}

/* The console: the kernel's messages end up on the test's stdout. */
ssize_t stdio_write(const void *buffer, size_t len)
{
    return static_cast<ssize_t>(std::fwrite(buffer, 1, len, stdout));
}

/* The kernel's end-of-thread hook, as the stack report supplies it. */
void sched_thread_exit_hook(thread_t *thread)
{
    fake.stack_reports.push_back({thread->name, thread->stack_start, static_cast<unsigned>(thread->stack_size)});
}

} // extern "C"

void KernelTest::SetUp()
{
    fake = FakeArch{};
    fake_primask = 0;
    fake_in_isr = false;
    fake_on_unmask = nullptr;
    fake_yield_requests = 0;

    std::memset(sched_runqueues, 0, sizeof(sched_runqueues));
    runqueue_bitcache = 0;
    sched_next_thread = nullptr;
    for (auto &entry : sched_threads) {
        entry = nullptr;
    }
    sched_num_threads = 0;
    sched_active_thread = nullptr;
    sched_active_pid = KERNEL_PID_UNDEF;
    sched_context_switch_request = 0;
    std::memset(stacks, 0, sizeof(stacks));
}

thread_t *KernelTest::create(int index, uint8_t priority, const char *name, int flags)
{
    // The added flag keeps creation from asking for a switch, so yield counts come from the
    // operation under test.
    kernel_pid_t pid = thread_create(stacks[index], STACK_SIZE, priority,
                                     flags | THREAD_CREATE_WOUT_YIELD, nullptr, nullptr, name);
    EXPECT_GT(pid, 0) << "thread_create failed for stack " << index;
    return pid > 0 ? const_cast<thread_t *>(sched_threads[pid]) : nullptr;
}

thread_t *KernelTest::reschedule()
{
    unsigned state = irq_disable();
    thread_t *next = sched_run();
    irq_restore(state);
    return next;
}
