/*
 * The integer division the compiler calls: quotient and remainder against
 * the host's own / and %, the extremes of both operands, and division by
 * zero as the chip's divider answers it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "divide.h"

namespace {

// Runs the ARM EABI division helpers on the host and compares them with the host's own operators.
// The udiv and sdiv wrappers call both the quotient-only and the combined entry, so each tested
// pair also proves that the two agree. The check functions take their expected values from / and
// %, which are undefined for a zero divisor; the zero cases therefore bypass them and compare with
// written-out results.
struct Unsigned {
    uint32_t quotient, remainder;
};
struct Signed {
    int32_t quotient, remainder;
};

Unsigned udiv(uint32_t n, uint32_t d)
{
    const uint64_t both = __aeabi_uidivmod(n, d);
    EXPECT_EQ((uint32_t)__aeabi_uidiv(n, d), (uint32_t)both) << "the quotient-only entry differs";
    // The combined result carries the quotient in its low word and the remainder in its high word:
    // 7 / 2 comes back as 0x0000000100000003.
    return { (uint32_t)both, (uint32_t)(both >> 32) };
}

Signed sdiv(int32_t n, int32_t d)
{
    const uint64_t both = __aeabi_idivmod(n, d);
    EXPECT_EQ((uint32_t)__aeabi_idiv(n, d), (uint32_t)both) << "the quotient-only entry differs";
    return { (int32_t)(uint32_t)both, (int32_t)(uint32_t)(both >> 32) };
}

void check_unsigned(uint32_t n, uint32_t d)
{
    const Unsigned got = udiv(n, d);
    EXPECT_EQ(got.quotient, n / d) << n << " / " << d;
    EXPECT_EQ(got.remainder, n % d) << n << " % " << d;
}

void check_signed(int32_t n, int32_t d)
{
    const Signed got = sdiv(n, d);
    /* INT32_MIN / -1 overflows in C; the chip wraps the quotient */
    const bool overflows = n == INT32_MIN && d == -1;
    // The conditional also keeps the host from evaluating INT32_MIN / -1, which is undefined and
    // can trap. Other pairs truncate towards zero, so -7 / 2 gives -3 with remainder -1.
    EXPECT_EQ(got.quotient, overflows ? INT32_MIN : n / d) << n << " / " << d;
    EXPECT_EQ(got.remainder, overflows ? 0 : n % d) << n << " % " << d;
}

const uint32_t UNSIGNED_EDGES[] = { 0U, 1U, 2U, 3U, 9U, 10U, 255U, 0x7FFFFFFFU, 0x80000000U,
                                    0x80000001U, 0xFFFFFFFEU, 0xFFFFFFFFU };
const int32_t SIGNED_EDGES[] = { 0, 1, -1, 2, -2, 7, -7, 10, -10, INT32_MAX, INT32_MIN + 1, INT32_MIN };

TEST(Divide, UnsignedEdgesAgainstTheHost)
{
    for (const uint32_t n : UNSIGNED_EDGES) {
        for (const uint32_t d : UNSIGNED_EDGES) {
            if (d != 0) {
                check_unsigned(n, d);
            }
        }
    }
}

TEST(Divide, SignedEdgesRoundTowardsZero)
{
    for (const int32_t n : SIGNED_EDGES) {
        for (const int32_t d : SIGNED_EDGES) {
            if (d != 0) {
                check_signed(n, d);
            }
        }
    }
}

TEST(Divide, RandomOperandsOfEveryMagnitude)
{
    std::mt19937 random(20261222);
    for (int i = 0; i < 3000; i++) {
        const uint32_t n = (uint32_t)random() >> (random() % 32);
        // The shift can leave 0, so the low bit is forced on to keep the divisor valid for the
        // host.
        const uint32_t d = ((uint32_t)random() >> (random() % 32)) | 1U;
        check_unsigned(n, d);
        check_signed((int32_t)n, (int32_t)d);
        // Negating in unsigned arithmetic is defined for every value, even 0x80000000.
        check_signed((int32_t)(0U - n), (int32_t)d);
        check_signed((int32_t)n, (int32_t)(0U - d));
    }
}

TEST(Divide, ByZeroAnswersAsTheChipsDivider)
{
    const struct {
        uint32_t n;
        Unsigned expected;
    } unsigned_cases[] = {
        { 0, { 0xFFFFFFFFU, 0 } },
        { 1234, { 0xFFFFFFFFU, 1234 } },
        { 0xFFFFFFFFU, { 0xFFFFFFFFU, 0xFFFFFFFFU } },
    };
    for (const auto &c : unsigned_cases) {
        const Unsigned got = udiv(c.n, 0);
        EXPECT_EQ(got.quotient, c.expected.quotient) << c.n;
        EXPECT_EQ(got.remainder, c.expected.remainder) << c.n;
    }
    // The signed quotient depends on the sign of the dividend, -1 for zero or above and 1 below;
    // the remainder is the dividend itself.
    const struct {
        int32_t n;
        Signed expected;
    } signed_cases[] = {
        { 0, { -1, 0 } },
        { 77, { -1, 77 } },
        { -77, { 1, -77 } },
        { INT32_MIN, { 1, INT32_MIN } },
    };
    for (const auto &c : signed_cases) {
        const Signed got = sdiv(c.n, 0);
        EXPECT_EQ(got.quotient, c.expected.quotient) << c.n;
        EXPECT_EQ(got.remainder, c.expected.remainder) << c.n;
    }
}

} // namespace
