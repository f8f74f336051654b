/*
 * Ring buffer: capacity, order, counter wrap-around, masking.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tsrb.h"

extern unsigned int fake_primask;

namespace {

/* A ring buffer of four bytes, guarded by canaries on both sides so that a
 * store outside the array shows. */
struct Tsrb4 : ::testing::Test {
    struct {
        uint8_t before = 0xAA;
        uint8_t mem[4] = {};
        uint8_t after = 0xAA;
    } storage;
    tsrb_t rb = TSRB_INIT(storage.mem);

    void TearDown() override
    {
        EXPECT_EQ(storage.before, 0xAA);
        EXPECT_EQ(storage.after, 0xAA);
        EXPECT_EQ(fake_primask, 0U) << "an operation left interrupts masked";
    }

    std::vector<uint8_t> get(size_t n)
    {
        std::vector<uint8_t> out(n + 1, 0xEE); /* one spare: overruns show */
        const int moved = tsrb_get(&rb, out.data(), n);
        EXPECT_GE(moved, 0);
        EXPECT_EQ(out[n], 0xEE) << "tsrb_get wrote past n";
        out.resize(moved);
        return out;
    }
};

TEST_F(Tsrb4, StaticInitialiserCoversTheArray)
{
    EXPECT_EQ(rb.buf, storage.mem);
    EXPECT_EQ(rb.size, 4U);
    EXPECT_EQ(rb.reads, 0U);
    EXPECT_EQ(rb.writes, 0U);
    EXPECT_TRUE(tsrb_empty(&rb));
}

TEST_F(Tsrb4, FullBufferRefusesAndKeepsWhatItHolds)
{
    for (uint8_t c = 1; c <= 4; c++) {
        EXPECT_EQ(tsrb_add_one(&rb, c), 0) << "byte " << int(c);
    }
    EXPECT_TRUE(tsrb_full(&rb));
    EXPECT_EQ(tsrb_add_one(&rb, 5), -1);
    EXPECT_EQ(tsrb_avail(&rb), 4U);

    EXPECT_EQ(get(10), (std::vector<uint8_t>{ 1, 2, 3, 4 }));
    EXPECT_TRUE(get(10).empty());
    EXPECT_TRUE(tsrb_empty(&rb));
}

TEST_F(Tsrb4, GetOfZeroMovesNothing)
{
    ASSERT_EQ(tsrb_add_one(&rb, 7), 0);
    EXPECT_TRUE(get(0).empty());
    EXPECT_EQ(rb.reads, 0U);
    EXPECT_EQ(tsrb_avail(&rb), 1U);
}

TEST_F(Tsrb4, PartialGetsKeepQueueOrder)
{
    for (uint8_t c = 1; c <= 3; c++) {
        ASSERT_EQ(tsrb_add_one(&rb, c), 0);
    }
    EXPECT_EQ(get(1), (std::vector<uint8_t>{ 1 }));
    ASSERT_EQ(tsrb_add_one(&rb, 4), 0);
    ASSERT_EQ(tsrb_add_one(&rb, 5), 0); /* wraps to slot 0 */
    EXPECT_EQ(get(10), (std::vector<uint8_t>{ 2, 3, 4, 5 }));
}

/* The counters run free and wrap at 2^32; size divides 2^32, so the slots
 * continue across the wrap and fill level stays writes - reads. */
TEST_F(Tsrb4, CountersWrapPastTwoToTheThirtyTwo)
{
    rb.reads = rb.writes = 4294967294U;
    for (uint8_t c = 1; c <= 3; c++) {
        EXPECT_FALSE(tsrb_full(&rb));
        ASSERT_EQ(tsrb_add_one(&rb, c), 0);
        EXPECT_FALSE(tsrb_empty(&rb));
    }
    EXPECT_EQ(rb.writes, 1U);
    EXPECT_EQ(tsrb_avail(&rb), 3U);
    ASSERT_EQ(tsrb_add_one(&rb, 4), 0);
    EXPECT_TRUE(tsrb_full(&rb));
    EXPECT_EQ(tsrb_add_one(&rb, 5), -1);

    EXPECT_EQ(get(10), (std::vector<uint8_t>{ 1, 2, 3, 4 }));
    EXPECT_TRUE(tsrb_empty(&rb));
    EXPECT_EQ(rb.reads, 2U);
}

/* Called with interrupts already masked, an operation must leave them
 * masked: it restores the caller's state rather than unmasking. */
TEST_F(Tsrb4, OperationsNestInsideMaskedCode)
{
    fake_primask = 1;
    EXPECT_EQ(tsrb_add_one(&rb, 1), 0);
    EXPECT_EQ(fake_primask, 1U);
    uint8_t c;
    EXPECT_EQ(tsrb_get(&rb, &c, 1), 1);
    EXPECT_EQ(fake_primask, 1U);
    fake_primask = 0;
}

} // namespace
