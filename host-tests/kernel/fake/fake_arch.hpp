// Test side of the host stand-ins: what the kernel asked of the CPU layer
// and of the panic, and a fixture that starts every test from a fresh
// kernel state.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include "irq.h"
#include "panic.h"
#include "sched.h"
#include "thread.h"
#include "thread_arch.h"
}

// Thrown where the kernel would never return: a panic, a failed assertion,
// or leaving the current context for good.
struct KernelPanic {
    core_panic_t code;
    std::string message;
};
struct AssertionFailed {};
struct ContextExit {};

struct FakeArch {
    // Called on every idle step; a test makes a thread runnable from it,
    // as an interrupt handler would. Without one, idling is a test error.
    std::function<void()> on_idle;
    unsigned idle_steps = 0;

    struct StackUsage {
        const char *name;
        void *stack;
        unsigned max_size;
    };
    std::vector<StackUsage> stack_reports;
};

extern FakeArch fake;

// Fresh kernel and fake state for every test.
class KernelTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Room for one thread on the host: control block, fake frame, plenty left.
    static constexpr int STACK_SIZE = 512;
    alignas(16) static char stacks[MAXTHREADS + 1][STACK_SIZE];

    // Create a thread without a scheduling decision.
    thread_t *create(int index, uint8_t priority, const char *name = "t", int flags = 0);

    // What PendSV does: take the decision with interrupts masked.
    thread_t *reschedule();
};
