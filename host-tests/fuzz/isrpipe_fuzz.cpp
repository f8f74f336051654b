/*
 * The ISR pipe against a std::deque: bytes written from "interrupt handlers"
 * and reads of any length. A read of an empty pipe blocks; the stand-in
 * mutex then lets the next bytes of the input arrive as interrupts do, and
 * the read must return exactly those that fit its count.
 */
#include <string.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "fuzz_check.h"
#include "irq_arch.h"
#include "isrpipe.h"
#include "mutex.h"

namespace {

struct Scene {
    isrpipe_t *pipe;
    std::deque<uint8_t> *model;
    unsigned capacity;
    FuzzInput *in;
};
Scene *scene;

void write_from_isr(uint8_t c)
{
    fake_in_isr = true;
    const int res = isrpipe_write_one(scene->pipe, c);
    fake_in_isr = false;
    if (scene->model->size() < scene->capacity) {
        FUZZ_CHECK(res == 0, "write to %zu of %u bytes returned %d", scene->model->size(), scene->capacity, res);
        scene->model->push_back(c);
    } else {
        FUZZ_CHECK(res == -1, "write to a full pipe returned %d", res);
    }
}

/* the reader sleeps: one to four bytes come in before it wakes */
void interrupts_arrive(mutex_t *)
{
    const unsigned count = 1 + (scene->in->byte() & 3);
    for (unsigned i = 0; i < count; i++) {
        write_from_isr(scene->in->byte());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const unsigned capacity = 1u << (in.byte() % 7);
    const unsigned start = in.word();
    std::vector<uint8_t> storage(capacity);
    isrpipe_t pipe = { { storage.data(), capacity, start, start }, MUTEX_INIT };
    std::deque<uint8_t> model;
    Scene here = { &pipe, &model, capacity, &in };
    scene = &here;
    fake_mutex_block_hook = interrupts_arrive;

    while (!in.empty()) {
        const uint8_t op = in.byte();
        if (op & 1) {
            write_from_isr(in.byte());
            continue;
        }
        const size_t n = op >> 1;
        uint8_t out[128 + 1];
        memset(out, 0xa5, sizeof out);
        const int got = isrpipe_read(&pipe, out, n);
        /* reading nothing never waits; anything else returns once bytes are in */
        const size_t want = std::min(n, model.size());
        FUZZ_CHECK(got == (int)want, "read of %zu with %zu queued returned %d", n, model.size(), got);
        FUZZ_CHECK(n == 0 || got > 0, "read of %zu returned nothing", n);
        for (size_t i = 0; i < want; i++) {
            FUZZ_CHECK(out[i] == model[i], "byte %zu of a read: %u, written was %u", i, out[i], model[i]);
        }
        FUZZ_CHECK(out[want] == 0xa5, "read wrote beyond the %zu bytes it returned", want);
        model.erase(model.begin(), model.begin() + (long)want);
        FUZZ_CHECK(fake_primask == 0, "interrupts left masked after a read");
    }
    fake_mutex_block_hook = nullptr;
    scene = nullptr;
    return 0;
}
