// CRC-32 as the RP2040 boot ROM checks the flash boot block: polynomial
// 0x04C11DB7, initial value 0xFFFFFFFF, bytes fed most significant bit first,
// neither input nor output reflected, no final XOR.
#ifndef KAVU_TOOLS_CRC32_MPEG2_H
#define KAVU_TOOLS_CRC32_MPEG2_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace kavu_tools {

std::uint32_t crc32_mpeg2(std::span<const std::uint8_t> bytes);

} // namespace kavu_tools

#endif
