// Lowest-set-bit lookup: the scheduler picks the most important non-empty
// run queue with it.
#include <cstdint>

#include <gtest/gtest.h>

extern "C" {
#include "bitarithm.h"
}

TEST(BitarithmLsb, FindsEverySingleBit)
{
    for (unsigned bit = 0; bit < 32; ++bit) {
        EXPECT_EQ(bitarithm_lsb(UINT32_C(1) << bit), bit) << "bit " << bit;
    }
}

TEST(BitarithmLsb, IgnoresEveryHigherBit)
{
    for (unsigned bit = 0; bit < 32; ++bit) {
        EXPECT_EQ(bitarithm_lsb(UINT32_MAX << bit), bit) << "all bits from " << bit;
        EXPECT_EQ(bitarithm_lsb((UINT32_C(1) << bit) | UINT32_C(0x80000000)), bit)
            << "bit " << bit << " and bit 31";
    }
}
