/*
 * Works bit by bit without a lookup table, so the 32-bit register is the only state.
 */
#include "crc32_mpeg2.h"

namespace kavu_tools {

std::uint32_t crc32_mpeg2(std::span<const std::uint8_t> bytes)
{
    constexpr std::uint32_t polynomial = 0x04C11DB7;
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t byte : bytes) {
        // The top bit leaves first, so each byte enters there.
        crc ^= static_cast<std::uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x80000000u) ? (crc << 1) ^ polynomial : crc << 1;
        }
    }
    return crc;
}

} // namespace kavu_tools
