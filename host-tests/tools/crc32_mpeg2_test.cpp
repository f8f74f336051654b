#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "crc32_mpeg2.h"

using kavu_tools::crc32_mpeg2;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return {text.begin(), text.end()};
}

} // namespace

// Published values of the variant: the check value over "123456789", and the
// initial value for no input (no final XOR, so nothing changes it).
TEST(Crc32Mpeg2, PublishedValues)
{
    EXPECT_EQ(crc32_mpeg2(bytes_of("123456789")), 0x0376E6E7u);
    EXPECT_EQ(crc32_mpeg2({}), 0xFFFFFFFFu);
}

// Without reflection or final XOR, a message followed by its own CRC (most
// significant byte first) leaves a remainder of zero: the variant's residue.
TEST(Crc32Mpeg2, MessageFollowedByItsCrcLeavesZero)
{
    for (std::string_view text : {"123456789", "a", "the boot ROM checks 252 bytes"}) {
        std::vector<std::uint8_t> message = bytes_of(text);
        const std::uint32_t crc = crc32_mpeg2(message);
        for (int shift = 24; shift >= 0; shift -= 8) {
            message.push_back(static_cast<std::uint8_t>(crc >> shift));
        }
        EXPECT_EQ(crc32_mpeg2(message), 0u) << text;
    }
}

// The boot ROM must refuse a block with any single flipped bit.
TEST(Crc32Mpeg2, EverySingleBitFlipOfABlockChangesTheCrc)
{
    std::vector<std::uint8_t> block(252);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<std::uint8_t>(i * 37 + 11);
    }
    const std::uint32_t good = crc32_mpeg2(block);
    for (std::size_t i = 0; i < block.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            block[i] ^= static_cast<std::uint8_t>(1u << bit);
            ASSERT_NE(crc32_mpeg2(block), good) << "byte " << i << " bit " << bit;
            block[i] ^= static_cast<std::uint8_t>(1u << bit);
        }
    }
}
