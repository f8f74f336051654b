/*
 * Number and string printing: digit counts, digits, and what reaches the
 * console.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "fakes.h"
#include "fmt.h"

namespace {

/* Expected digits come from the C library's own formatting. */
std::string reference(uint32_t val)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%" PRIu32, val);
    return buf;
}

class FmtU32Dec : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FmtU32Dec, CountsAndWritesExactlyTheDigits)
{
    const uint32_t val = GetParam();
    const std::string expected = reference(val);

    EXPECT_EQ(fmt_u32_dec(nullptr, val), expected.size());

    char out[12];
    memset(out, '#', sizeof(out));
    const size_t len = fmt_u32_dec(out, val);
    ASSERT_EQ(len, expected.size());
    EXPECT_EQ(std::string(out, len), expected);
    EXPECT_EQ(out[len], '#') << "wrote past the digits";
}

/* Around every change of the digit count, and both ends of the range. */
INSTANTIATE_TEST_SUITE_P(DigitCountEdges, FmtU32Dec,
                         ::testing::Values(0U, 1U, 9U, 10U, 99U, 100U, 65535U, 999999U,
                                           1000000U, 999999999U, 1000000000U, 2147483648U,
                                           4294967294U, 4294967295U));

TEST(FmtStrlen, CountsUpToTheTerminator)
{
    EXPECT_EQ(fmt_strlen(""), 0U);
    EXPECT_EQ(fmt_strlen("hello"), 5U);
    EXPECT_EQ(fmt_strlen("ab\0cd"), 2U);
}

struct Print : ::testing::Test {
    void SetUp() override { fake_console_out.clear(); }
};

TEST_F(Print, U32DecSendsTheDigitsAlone)
{
    print_u32_dec(4294967295U);
    EXPECT_EQ(fake_console_out, "4294967295");
    print_u32_dec(0);
    EXPECT_EQ(fake_console_out, "42949672950");
}

TEST_F(Print, StrSendsTheStringWithoutItsTerminator)
{
    print_str("");
    EXPECT_EQ(fake_console_out, "");
    print_str("[0] tick\n");
    EXPECT_EQ(fake_console_out, std::string("[0] tick\n"));
    print("abc", 2);
    EXPECT_EQ(fake_console_out, "[0] tick\nab");
}

} // namespace
