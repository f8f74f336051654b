// Completes the second-stage boot block: the boot ROM takes exactly 256 bytes,
// the first 252 being code, literals and zero padding and the last four their
// CRC-32 (see crc32_mpeg2.h), stored little-endian.
#ifndef KAVU_TOOLS_BOOT_BLOCK_H
#define KAVU_TOOLS_BOOT_BLOCK_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace kavu_tools {

inline constexpr std::size_t BOOT_BLOCK_SIZE = 256;
inline constexpr std::size_t BOOT_BLOCK_CRC_OFFSET = BOOT_BLOCK_SIZE - 4;

using boot_block_t = std::array<std::uint8_t, BOOT_BLOCK_SIZE>;

// Pads @p code with zeros to 252 bytes and appends the CRC. Returns false and
// says why in @p error if the code is empty or does not fit.
bool boot_block_seal(std::span<const std::uint8_t> code, boot_block_t &block,
                     std::string &error);

// The block as assembler source placing it in the section .boot_loader.
std::string boot_block_assembly(const boot_block_t &block);

} // namespace kavu_tools

#endif
