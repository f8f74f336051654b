/*
 * ISR pipe: the mutex as a wake-up signal, a full pipe, reads of zero bytes.
 */
#include <gtest/gtest.h>

#include "isrpipe.h"

extern unsigned int fake_primask;

namespace {

struct Pipe : ::testing::Test {
    uint8_t mem[4] = {};
    isrpipe_t pipe = ISRPIPE_INIT(mem);

    void SetUp() override
    {
        fake_mutex_block_hook = nullptr;
        fake_mutex_lock_calls = 0;
    }
};

TEST_F(Pipe, StartsEmptyWithTheMutexUnlocked)
{
    EXPECT_TRUE(tsrb_empty(&pipe.tsrb));
    EXPECT_FALSE(pipe.mutex.locked);
    EXPECT_EQ(pipe.tsrb.size, 4U);
}

TEST_F(Pipe, QueuedBytesAreReadAtOnceAndTheMutexIsLeftAlone)
{
    for (uint8_t c : { 'a', 'b', 'c' }) {
        ASSERT_EQ(isrpipe_write_one(&pipe, c), 0);
    }
    pipe.mutex.locked = true;

    uint8_t buf[8] = {};
    EXPECT_EQ(isrpipe_read(&pipe, buf, 1), 1);
    EXPECT_EQ(buf[0], 'a');
    EXPECT_EQ(isrpipe_read(&pipe, buf, sizeof(buf)), 2);
    EXPECT_EQ(buf[0], 'b');
    EXPECT_EQ(buf[1], 'c');
    EXPECT_EQ(fake_mutex_lock_calls, 0U);
    EXPECT_TRUE(pipe.mutex.locked);
}

/* A write that finds the pipe full still wakes the reader. */
TEST_F(Pipe, FullPipeRefusesButStillUnlocks)
{
    for (uint8_t c = 1; c <= 4; c++) {
        ASSERT_EQ(isrpipe_write_one(&pipe, c), 0);
    }
    pipe.mutex.locked = true;
    EXPECT_EQ(isrpipe_write_one(&pipe, 5), -1);
    EXPECT_FALSE(pipe.mutex.locked);

    uint8_t buf[8] = {};
    ASSERT_EQ(isrpipe_read(&pipe, buf, sizeof(buf)), 4);
    EXPECT_EQ(buf[3], 4);
}

/* Fresh pipe: the first pass finds nothing and passes through the unlocked
 * mutex, the second blocks until the "interrupt" writes a byte. */
uint8_t byte_to_deliver;
isrpipe_t *pipe_to_fill;

void deliver_from_isr(mutex_t *mutex)
{
    EXPECT_EQ(mutex, &pipe_to_fill->mutex);
    /* what the UART receive interrupt does; it hands the mutex over */
    EXPECT_EQ(tsrb_add_one(&pipe_to_fill->tsrb, byte_to_deliver), 0);
    mutex->locked = false;
}

TEST_F(Pipe, EmptyPipeBlocksUntilAByteArrives)
{
    byte_to_deliver = 'x';
    pipe_to_fill = &pipe;
    fake_mutex_block_hook = deliver_from_isr;

    uint8_t buf[8] = {};
    EXPECT_EQ(isrpipe_read(&pipe, buf, sizeof(buf)), 1);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(fake_mutex_lock_calls, 2U);
    EXPECT_EQ(fake_primask, 0U);
}

/* Nothing asked for: return 0 at once rather than wait for ever. */
TEST_F(Pipe, ReadOfZeroBytesReturnsAtOnce)
{
    pipe.mutex.locked = true; /* a wait here would never end */
    uint8_t buf[1] = { 0xEE };
    EXPECT_EQ(isrpipe_read(&pipe, buf, 0), 0);
    EXPECT_EQ(buf[0], 0xEE);

    ASSERT_EQ(isrpipe_write_one(&pipe, 'q'), 0);
    EXPECT_EQ(isrpipe_read(&pipe, buf, 0), 0);
    EXPECT_EQ(tsrb_avail(&pipe.tsrb), 1U) << "a zero-byte read took a byte";
    EXPECT_EQ(fake_mutex_lock_calls, 0U);
}

} // namespace
