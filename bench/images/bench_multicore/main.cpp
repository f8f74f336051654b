/*
 * Benchmark image of the multicore figures (bench/multicore.js): each round
 * launches bench_core1_entry on core 1, sends it a go word, and blocks in
 * sio_fifo_receive; core 1 waits until core 0 idles, then answers with one word through bench_fifo_write,
 * whose store is followed by the label bench_fifo_written. The benchmark
 * takes the cycles from the call of multicore_launch to core 1's first
 * instruction of bench_core1_entry, and from bench_fifo_written on core 1
 * to the first instruction of core 0's isr_sio_proc0.
 */
#include <stdint.h>

#include "mbox.h"
#include "multicore.h"
#include "rp2040_regs.h"
#include "sio_fifo.h"

namespace {

alignas(8) char core1_stack[1024];
msg_t mbox_mem[4];
mbox_t from_core1 = MBOX_INIT(mbox_mem, 4);

} // namespace

extern "C" {

volatile uint32_t bench_rounds_done;

__attribute__((noinline)) void bench_fifo_write(uint32_t word)
{
    __asm__ volatile(
        "    str   %0, [%1]\n"
        "    .global bench_fifo_written\n"
        "bench_fifo_written:\n"
        "    sev\n"
        :
        : "r"(word), "r"(&SIO_FIFO->FIFO_WR)
        : "memory");
}

void bench_core1_entry(void *arg)
{
    (void)sio_fifo_pop();
    /* core 0 meanwhile blocks in its receive and its core goes idle */
    for (unsigned n = 0; n < 2000; n++) {
        __asm__ volatile("" : : : "memory");
    }
    bench_fifo_write(reinterpret_cast<uintptr_t>(arg));
}

} // extern "C"

int main(void)
{
    sio_fifo_rx_mbox(&from_core1);
    for (uint32_t round = 0;; round++) {
        if (multicore_launch(bench_core1_entry, reinterpret_cast<void *>(round), core1_stack,
                             sizeof(core1_stack), nullptr) != 0) {
            return 1;
        }
        sio_fifo_push(round);
        uint32_t word;
        if (sio_fifo_receive(&word, 100000) != 0 || word != round) {
            return 1;
        }
        bench_rounds_done = round + 1;
    }
}
