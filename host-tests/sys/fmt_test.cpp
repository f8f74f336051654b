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

/* A signed value: the sign is one more character, and the most negative
 * value has no positive counterpart in int32_t. */
class FmtS32Dec : public ::testing::TestWithParam<int32_t> {};

TEST_P(FmtS32Dec, CountsAndWritesSignAndDigits)
{
    const int32_t val = GetParam();
    char ref[16];
    snprintf(ref, sizeof(ref), "%" PRId32, val);
    const std::string expected = ref;

    EXPECT_EQ(fmt_s32_dec(nullptr, val), expected.size());

    char out[14];
    memset(out, '#', sizeof(out));
    const size_t len = fmt_s32_dec(out, val);
    ASSERT_EQ(len, expected.size());
    EXPECT_EQ(std::string(out, len), expected);
    EXPECT_EQ(out[len], '#') << "wrote past the digits";
}

INSTANTIATE_TEST_SUITE_P(SignAndRangeEdges, FmtS32Dec,
                         ::testing::Values(0, 1, -1, 9, -9, 10, -10, 255, -256, 999999999,
                                           -999999999, 1000000000, -1000000000, INT32_MAX,
                                           INT32_MIN + 1, INT32_MIN));

/* Always a full word of digits: the register lines of the fault report
 * line up on it. */
class FmtU32Hex : public ::testing::TestWithParam<uint32_t> {};

TEST_P(FmtU32Hex, WritesEightLowerCaseDigits)
{
    const uint32_t val = GetParam();
    char ref[16];
    snprintf(ref, sizeof(ref), "%08" PRIx32, val);

    EXPECT_EQ(fmt_u32_hex(nullptr, val), 8U);

    char out[12];
    memset(out, '#', sizeof(out));
    ASSERT_EQ(fmt_u32_hex(out, val), 8U);
    EXPECT_EQ(std::string(out, 8), ref);
    EXPECT_EQ(out[8], '#') << "wrote past the digits";
}

/* every nibble position holding each digit once, zeros kept, both ends */
INSTANTIATE_TEST_SUITE_P(EveryNibble, FmtU32Hex,
                         ::testing::Values(0U, 1U, 0xFU, 0x10U, 0x01234567U, 0x89ABCDEFU,
                                           0xFEDCBA98U, 0x10000000U, 0xDEADBEEFU, 0xFFFFFFFFU));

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

struct PrintCase {
    void (*print)();
    const char *sent;
};

const PrintCase PRINT_CASES[] = {
    {[] { print_s32_dec(-2147483647 - 1); }, "-2147483648"},
    {[] { print_s32_dec(-1); }, "-1"},
    {[] { print_s32_dec(0); }, "0"},
    {[] { print_s32_dec(2147483647); }, "2147483647"},
    {[] { print_u32_hex(0); }, "00000000"},
    {[] { print_u32_hex(0x2000fffcU); }, "2000fffc"},
    {[] { print_u32_hex(0xFFFFFFF9U); }, "fffffff9"},
};

TEST_F(Print, NumbersSendTheirCharactersAlone)
{
    for (const PrintCase &c : PRINT_CASES) {
        fake_console_out.clear();
        c.print();
        EXPECT_EQ(fake_console_out, c.sent);
    }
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
