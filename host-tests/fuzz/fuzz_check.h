/*
 * What the fuzz targets share: a reader that turns the fuzzer's bytes into
 * values (zeros once they run out) and a check that names the mismatch with
 * the reference model, then aborts so that libFuzzer keeps the input.
 */
#ifndef FUZZ_CHECK_H
#define FUZZ_CHECK_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define FUZZ_CHECK(cond, ...)                                                 \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "mismatch (%s:%d): ", __FILE__, __LINE__);        \
            fprintf(stderr, __VA_ARGS__);                                     \
            fputc('\n', stderr);                                              \
            abort();                                                          \
        }                                                                     \
    } while (0)

class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : data_(data), left_(size) {}

    bool empty() const { return left_ == 0; }

    uint8_t byte()
    {
        if (left_ == 0) {
            return 0;
        }
        left_--;
        return *data_++;
    }

    uint32_t word()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; i++) {
            value = (value << 8) | byte();
        }
        return value;
    }

private:
    const uint8_t *data_;
    size_t left_;
};

#endif /* FUZZ_CHECK_H */
