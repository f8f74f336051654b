/*
 * Checks the conversion of a flash image into UF2 blocks of 512 bytes, each carrying one 256-byte
 * page. Images with a predictable pattern go through uf2_encode, and the output is read back word
 * by word at fixed offsets. The tests cover page-boundary sizes, appending to existing output,
 * refused input and the top end of the 32-bit address space.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "uf2.h"

using namespace kavu_tools;

namespace {

// Assembles a little-endian word byte by byte, so the offset need not be aligned and the host's
// byte order does not matter. Reading past the end throws through at().
std::uint32_t word_at(const std::vector<std::uint8_t> &bytes, std::size_t offset)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(bytes.at(offset + i)) << (8 * i);
    }
    return value;
}

std::vector<std::uint8_t> image_of(std::size_t size)
{
    std::vector<std::uint8_t> image(size);
    for (std::size_t i = 0; i < size; ++i) {
        // The first byte of each page is 1, because 256 * 7 is a multiple of 256. A page that was
        // dropped and zero-filled therefore cannot pass for data.
        image[i] = static_cast<std::uint8_t>(i * 7 + 1); // never 0 at a multiple of 256
    }
    return image;
}

constexpr std::uint32_t FLASH = 0x10000000;

} // namespace

// Every block: both start magics, the family flag, its page address, a
// 256-byte payload, its number, the count, the family ID, the data (the short
// last page zero-filled, as is the rest of the 476-byte data area) and the
// end magic.
TEST(Uf2Encode, BlocksFollowTheFormat)
{
    for (std::size_t size : {std::size_t{1}, std::size_t{255}, std::size_t{256},
                             std::size_t{257}, std::size_t{3 * 256 + 100}}) {
        const std::vector<std::uint8_t> image = image_of(size);
        std::vector<std::uint8_t> out;
        std::string error;
        ASSERT_TRUE(uf2_encode(image, FLASH, UF2_FAMILY_RP2040, out, error)) << error;

        // Rounds up to whole pages: 256 bytes give 1 block, 257 give 2, and 868 give 4.
        const std::size_t blocks = (size + 255) / 256;
        // Must hold before the loop, which indexes the output directly.
        ASSERT_EQ(out.size(), blocks * 512) << size;
        for (std::size_t n = 0; n < blocks; ++n) {
            const std::size_t b = n * 512;
            SCOPED_TRACE("image of " + std::to_string(size) + " bytes, block " + std::to_string(n));
            EXPECT_EQ(word_at(out, b + 0), 0x0A324655u);
            EXPECT_EQ(word_at(out, b + 4), 0x9E5D5157u);
            EXPECT_EQ(word_at(out, b + 8), 0x00002000u);
            EXPECT_EQ(word_at(out, b + 12), FLASH + 256 * n);
            EXPECT_EQ(word_at(out, b + 16), 256u);
            EXPECT_EQ(word_at(out, b + 20), n);
            EXPECT_EQ(word_at(out, b + 24), blocks);
            EXPECT_EQ(word_at(out, b + 28), 0xE48BFF56u);
            for (std::size_t i = 0; i < 476; ++i) {
                const std::size_t at = n * 256 + i;
                // Data bytes 256 to 475 are zero even when the image goes on, since those image
                // bytes belong to the next block.
                const std::uint8_t expected = i < 256 && at < size ? image[at] : 0;
                ASSERT_EQ(out[b + 32 + i], expected) << "data byte " << i;
            }
            EXPECT_EQ(word_at(out, b + 508), 0x0AB16F30u);
        }
    }
}

TEST(Uf2Encode, AppendsAfterExistingContent)
{
    // Three bytes already present put the blocks at odd offsets, so an encoder that worked out
    // positions from the start of the vector would fail.
    std::vector<std::uint8_t> out{1, 2, 3};
    std::string error;
    ASSERT_TRUE(uf2_encode(image_of(300), FLASH, UF2_FAMILY_RP2040, out, error)) << error;
    ASSERT_EQ(out.size(), 3u + 2 * 512);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(word_at(out, 3), 0x0A324655u);
    // Skips the 3 old bytes and one whole block to reach the address field of the second block:
    // 300 bytes need two pages.
    EXPECT_EQ(word_at(out, 3 + 512 + 12), FLASH + 256);
}

TEST(Uf2Encode, RefusesWhatTheBootloaderCannotWrite)
{
    struct Case {
        const char *what;
        std::size_t size;
        std::uint32_t address;
        const char *error_names;
    };
    // In the last case the start address is a valid page, but byte 257 would need a second page at
    // 2^32, which a 32-bit address cannot express.
    const Case cases[] = {
        {"empty image", 0, FLASH, "empty"},
        {"address off a page", 16, FLASH + 4, "multiple of 256"},
        {"past the address space", 257, 0xFFFFFF00u, "address space"},
    };
    for (const Case &c : cases) {
        std::vector<std::uint8_t> out;
        std::string error;
        EXPECT_FALSE(uf2_encode(image_of(c.size), c.address, UF2_FAMILY_RP2040, out, error)) << c.what;
        // A refusal must leave no partial blocks behind in the output.
        EXPECT_TRUE(out.empty()) << c.what;
        EXPECT_NE(error.find(c.error_names), std::string::npos) << c.what << ": " << error;
    }
}

// The last page of the address space is still writable.
TEST(Uf2Encode, ImageEndingAtTheTopOfTheAddressSpace)
{
    std::vector<std::uint8_t> out;
    std::string error;
    // The end of this image is 0xFFFFFF00 + 256 = 2^32, which wraps to 0 in 32 bits, so a range
    // check done in that width could wrongly refuse it.
    ASSERT_TRUE(uf2_encode(image_of(256), 0xFFFFFF00u, UF2_FAMILY_RP2040, out, error)) << error;
    EXPECT_EQ(word_at(out, 12), 0xFFFFFF00u);
}
