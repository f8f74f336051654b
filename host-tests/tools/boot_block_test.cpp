/*
 * Checks how boot code is sealed into a 256-byte block and how that block is written out as
 * assembly source. The helpers decode results independently of the code under test: one
 * reassembles the stored CRC from its bytes, another parses the generated text back into bytes.
 * The sealing tests compare padding and CRC at the size limits, and the assembly test seals a
 * block first and then expects the same 256 bytes back from the text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "boot_block.h"
#include "crc32_mpeg2.h"

using namespace kavu_tools;

namespace {

std::uint32_t stored_crc(const boot_block_t &block)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(block[BOOT_BLOCK_CRC_OFFSET + i]) << (8 * i);
    }
    return value;
}

std::vector<std::uint8_t> pattern(std::size_t size)
{
    std::vector<std::uint8_t> code(size);
    for (std::size_t i = 0; i < size; ++i) {
        // XOR with the index makes all bytes within 256 differ (0xA5, 0xA4, 0xA7, ...), so lost or
        // swapped bytes show.
        code[i] = static_cast<std::uint8_t>(0xA5 ^ i);
    }
    return code;
}

// The bytes of every ".byte" directive, in order.
std::vector<std::uint8_t> bytes_in_assembly(const std::string &text)
{
    std::vector<std::uint8_t> bytes;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto at = line.find(".byte");
        if (at == std::string::npos) {
            continue;
        }
        // Skips the five characters of ".byte", leaving the comma-separated values.
        std::istringstream values(line.substr(at + 5));
        std::string value;
        while (std::getline(values, value, ',')) {
            // Base 0 takes both decimal and 0x-prefixed values, and strtoul skips the blanks
            // before them.
            bytes.push_back(static_cast<std::uint8_t>(std::strtoul(value.c_str(), nullptr, 0)));
        }
    }
    return bytes;
}

} // namespace

// Code of any size that fits is zero-filled to 252 bytes and followed by the
// CRC of those 252 bytes, little-endian.
TEST(BootBlockSeal, PadsAndAppendsCrcOfFirst252Bytes)
{
    // 1 needs the most padding and 252 needs none.
    for (std::size_t size : {std::size_t{1}, std::size_t{204}, std::size_t{240}, std::size_t{252}}) {
        const std::vector<std::uint8_t> code = pattern(size);
        boot_block_t block;
        // Filled with a value other than zero, so padding that was never written would show.
        block.fill(0xEE);
        std::string error;
        ASSERT_TRUE(boot_block_seal(code, block, error)) << size << ": " << error;

        for (std::size_t i = 0; i < BOOT_BLOCK_CRC_OFFSET; ++i) {
            ASSERT_EQ(block[i], i < size ? code[i] : 0) << "size " << size << " byte " << i;
        }
        std::vector<std::uint8_t> first(block.begin(), block.begin() + BOOT_BLOCK_CRC_OFFSET);
        EXPECT_EQ(stored_crc(block), crc32_mpeg2(first)) << size;
    }
}

TEST(BootBlockSeal, RefusesEmptyOrOversizedCode)
{
    struct Case {
        std::size_t size;
        const char *error_names;
    };
    // The message has to name the actual problem: 253, the first size too large, must be quoted,
    // and 256 must bring up the limit.
    for (const Case &c : {Case{0, "empty"}, Case{253, "253 bytes"}, Case{256, "at most 252"}}) {
        boot_block_t block;
        std::string error;
        EXPECT_FALSE(boot_block_seal(pattern(c.size), block, error)) << c.size;
        EXPECT_NE(error.find(c.error_names), std::string::npos) << c.size << ": " << error;
    }
}

// The generated source places all 256 bytes, unchanged and in order, in the
// section the linker script puts at the start of flash.
TEST(BootBlockAssembly, HoldsTheBlockInSectionBootLoader)
{
    boot_block_t block;
    std::string error;
    ASSERT_TRUE(boot_block_seal(pattern(204), block, error)) << error;

    const std::string text = boot_block_assembly(block);
    EXPECT_NE(text.find(".section .boot_loader"), std::string::npos);
    const std::vector<std::uint8_t> bytes = bytes_in_assembly(text);
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(block.begin(), block.end()));
}
