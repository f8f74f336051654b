/*
 * The ring buffer against a std::deque: any sequence of single-byte adds and
 * bulk gets, on any power-of-two size up to 64, with the counters starting
 * anywhere (so their wrap-around is covered). The storage is a heap block of
 * exactly the buffer's size, so a stray index is an AddressSanitizer report.
 */
#include <string.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "fuzz_check.h"
#include "irq_arch.h"
#include "tsrb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzInput in(data, size);
    const unsigned capacity = 1u << (in.byte() % 7);
    const unsigned start = in.word();
    std::vector<uint8_t> storage(capacity);
    tsrb_t rb = { storage.data(), capacity, start, start };
    std::deque<uint8_t> model;

    while (!in.empty()) {
        const uint8_t op = in.byte();
        if (op & 1) {
            const uint8_t c = in.byte();
            const int res = tsrb_add_one(&rb, c);
            if (model.size() < capacity) {
                FUZZ_CHECK(res == 0, "add to %zu of %u bytes returned %d", model.size(), capacity, res);
                model.push_back(c);
            } else {
                FUZZ_CHECK(res == -1, "add to a full buffer of %u returned %d", capacity, res);
            }
        } else {
            const size_t n = op >> 1;
            uint8_t out[128 + 1];
        memset(out, 0xa5, sizeof out);
            const int got = tsrb_get(&rb, out, n);
            const size_t want = std::min(n, model.size());
            FUZZ_CHECK(got == (int)want, "get of %zu with %zu queued returned %d", n, model.size(), got);
            for (size_t i = 0; i < want; i++) {
                FUZZ_CHECK(out[i] == model[i], "byte %zu of a get: %u, queued was %u", i, out[i], model[i]);
            }
            FUZZ_CHECK(out[want] == 0xa5, "get wrote beyond the %zu bytes it returned", want);
            model.erase(model.begin(), model.begin() + (long)want);
        }
        FUZZ_CHECK(tsrb_avail(&rb) == model.size(), "avail %u, queued %zu", tsrb_avail(&rb), model.size());
        FUZZ_CHECK(!tsrb_empty(&rb) == !model.empty(), "empty says %d with %zu queued", tsrb_empty(&rb), model.size());
        FUZZ_CHECK(!tsrb_full(&rb) == (model.size() != capacity), "full says %d with %zu of %u",
                   tsrb_full(&rb), model.size(), capacity);
        FUZZ_CHECK(fake_primask == 0, "interrupts left masked after an operation");
    }
    return 0;
}
