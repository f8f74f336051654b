/*
 * Clock generator dividers (24.8 fixed point) and the crystal start-up delay.
 */
#include <gtest/gtest.h>

#include <random>

#include "clock.h"
#include "xosc.h"

namespace {

TEST(ClockDivider, FixedPointQuotient)
{
    EXPECT_EQ(clock_divider(12000000, 12000000), 0x100U);
    EXPECT_EQ(clock_divider(125000000, 125000000), 0x100U);
    EXPECT_EQ(clock_divider(12000000, 8000000), 0x180U) << "1.5";
    EXPECT_EQ(clock_divider(125000000, 48000000), 0x29AU) << "2.604 truncated";
    /* f_in << 8 needs more than 32 bits here */
    EXPECT_EQ(clock_divider(125000000, 62500000), 0x200U);
    EXPECT_EQ(clock_divider(4000000000U, 1000000000U), 0x400U);
}

/* The long division against the 64-bit quotient it stands for, over the
 * whole range of both arguments; a fixed seed keeps the cases the same. */
TEST(ClockDivider, MatchesTheTruncated64BitQuotient)
{
    std::mt19937 random(20261222);
    const uint32_t edges[] = { 1U, 2U, 255U, 256U, 0x7FFFFFFFU, 0x80000000U, 0x80000001U,
                               0xFFFFFFFEU, 0xFFFFFFFFU };
    auto check = [](uint32_t f_in, uint32_t f_out) {
        const uint32_t expected = (uint32_t)(((uint64_t)f_in << 8) / f_out);
        EXPECT_EQ(clock_divider(f_in, f_out), expected) << f_in << " / " << f_out;
    };
    for (const uint32_t f_in : edges) {
        for (const uint32_t f_out : edges) {
            check(f_in, f_out);
        }
    }
    for (int i = 0; i < 2000; i++) {
        const uint32_t f_in = random();
        /* divisors of every magnitude, not only large ones */
        const uint32_t f_out = (uint32_t)(random() >> (random() % 32)) | 1U;
        check(f_in, f_out);
    }
}

TEST(ClockRefDivider, OnlyTheTwoIntegerBitsSurvive)
{
    struct {
        uint32_t f_in, f_out, reg;
    } const cases[] = {
        { 12000000, 12000000, 0x100 },
        { 12000000, 6000000, 0x200 },
        { 12000000, 4000000, 0x300 },
        { 12000000, 3000000, 0x000 }, /* divide by 4: integer field 0 */
        { 12000000, 8000000, 0x100 }, /* the fraction of 1.5 is dropped */
        { 12000000, 2400000, 0x100 }, /* 5 keeps only its low two bits */
    };
    for (const auto &c : cases) {
        EXPECT_EQ(clock_ref_divider(c.f_in, c.f_out), c.reg) << c.f_in << " / " << c.f_out;
    }
}

TEST(XoscStartupDelay, RoundsUpToWholeUnitsOf256Cycles)
{
    EXPECT_EQ(_xosc_conf_sartup_delay(12, 1), 47U) << "12000 cycles = 46.9 units";
    EXPECT_EQ(_xosc_conf_sartup_delay(1, 256), 1000U) << "exact multiple";
    EXPECT_GE(_xosc_conf_sartup_delay(12, 1) * 256U, 12000U);
}

} // namespace
