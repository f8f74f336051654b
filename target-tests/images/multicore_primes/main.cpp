/*
 * multicore_primes: core 1 computes, a core-0 thread prints.
 *
 * main launches count_primes on core 1, which counts the primes of each
 * block of BLOCK numbers below LIMIT by trial division and sends two words
 * per block through the inter-core FIFO: the block's number and its count.
 * The FIFO feeds a mailbox on core 0, where the printer thread blocks until
 * the words arrive and prints one line per block. Core 1 also keeps its
 * progress (blocks done, the largest prime so far) in a record both cores
 * share, guarded by a spinlock; main reads it when the printer is done and
 * prints the summary, then the verdict.
 */
#include <stdint.h>

#include "fmt.h"
#include "ktimer.h"
#include "mbox.h"
#include "multicore.h"
#include "sio_fifo.h"
#include "spinlock.h"
#include "thread.h"

namespace {

constexpr uint32_t BLOCK = 1000;
constexpr uint32_t BLOCKS = 5;
constexpr uint32_t LIMIT = BLOCK * BLOCKS;
constexpr uint32_t PRIMES_BELOW_LIMIT = 669; /* 5000: a known figure to check against */
constexpr unsigned PROGRESS_LOCK = 0;

alignas(8) char core1_stack[1024];
alignas(8) char printer_stack[1024];
msg_t mbox_mem[8];
mbox_t from_core1 = MBOX_INIT(mbox_mem, 8);

/* Shared by the cores, under PROGRESS_LOCK. */
struct progress_t {
    uint32_t blocks_done;
    uint32_t largest;
};
progress_t progress;

volatile uint32_t printed_total;
volatile bool printer_done;

bool is_prime(uint32_t n)
{
    if (n < 2) {
        return false;
    }
    for (uint32_t d = 2; d * d <= n; d++) {
        if (n % d == 0) {
            return false;
        }
    }
    return true;
}

/* Core 1. */
void count_primes(void *)
{
    for (uint32_t block = 0; block < BLOCKS; block++) {
        uint32_t count = 0;
        uint32_t largest = 0;
        for (uint32_t n = block * BLOCK; n < (block + 1) * BLOCK; n++) {
            if (is_prime(n)) {
                count++;
                largest = n;
            }
        }
        const unsigned state = spinlock_lock(PROGRESS_LOCK);
        progress.blocks_done = block + 1;
        progress.largest = largest;
        spinlock_unlock(PROGRESS_LOCK, state);
        sio_fifo_push(block);
        sio_fifo_push(count);
    }
}

/* Core 0: blocks on the mailbox the FIFO feeds. */
void *printer(void *)
{
    uint32_t total = 0;
    for (uint32_t n = 0; n < BLOCKS; n++) {
        uint32_t block = 0;
        uint32_t count = 0;
        if (sio_fifo_receive(&block, KTIMER_FOREVER) != 0 || sio_fifo_receive(&count, KTIMER_FOREVER) != 0) {
            print_str("core 1 stopped sending\n");
            break;
        }
        print_str("primes in [");
        print_u32_dec(block * BLOCK);
        print_str(", ");
        print_u32_dec((block + 1) * BLOCK);
        print_str("): ");
        print_u32_dec(count);
        print_str("\n");
        total += count;
    }
    printed_total = total;
    printer_done = true;
    return nullptr;
}

} // namespace

int main(void)
{
    print_str("multicore_primes: core 1 counts the primes below ");
    print_u32_dec(LIMIT);
    print_str(", a thread on core 0 prints them\n");
    sio_fifo_rx_mbox(&from_core1);
    thread_create(printer_stack, sizeof(printer_stack), THREAD_PRIORITY_MAIN - 1, THREAD_CREATE_STACKTEST, printer, nullptr, "printer");
    const int res = multicore_launch(count_primes, nullptr, core1_stack, sizeof(core1_stack), nullptr);
    if (res != 0) {
        print_str("launch refused: ");
        print_s32_dec(res);
        print_str("\nTEST FAILED\n");
        return 1;
    }
    while (!printer_done) {
        ktimer_sleep_us(10000);
    }
    const unsigned state = spinlock_lock(PROGRESS_LOCK);
    const progress_t seen = progress;
    spinlock_unlock(PROGRESS_LOCK, state);
    print_str("primes below ");
    print_u32_dec(LIMIT);
    print_str(": ");
    print_u32_dec(printed_total);
    print_str(", largest ");
    print_u32_dec(seen.largest);
    print_str(", blocks done on core 1: ");
    print_u32_dec(seen.blocks_done);
    print_str("\n");
    const bool ok = printed_total == PRIMES_BELOW_LIMIT && seen.blocks_done == BLOCKS &&
                    multicore_core1_state() == MULTICORE_CORE1_RETURNED;
    print_str(ok ? "TEST SUCCEEDED\n" : "TEST FAILED\n");
    return 0;
}
