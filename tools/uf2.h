// UF2 writer: turns a flash image into the block file the board's USB mass
// storage bootloader accepts (and the emulator loads).
//
// Every 512-byte block carries 256 bytes of the image at their flash address;
// the bootloader writes flash a 256-byte page at a time, so block addresses
// are page aligned and a short last page is filled with zeros.
#ifndef KAVU_TOOLS_UF2_H
#define KAVU_TOOLS_UF2_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kavu_tools {

inline constexpr std::uint32_t UF2_MAGIC_START0 = 0x0A324655;
inline constexpr std::uint32_t UF2_MAGIC_START1 = 0x9E5D5157;
inline constexpr std::uint32_t UF2_MAGIC_END = 0x0AB16F30;
inline constexpr std::uint32_t UF2_FLAG_FAMILY_ID_PRESENT = 0x00002000;
inline constexpr std::uint32_t UF2_FAMILY_RP2040 = 0xE48BFF56;
inline constexpr std::size_t UF2_BLOCK_SIZE = 512;
inline constexpr std::size_t UF2_PAYLOAD_SIZE = 256;

// Word offsets of the header fields inside a block.
inline constexpr std::size_t UF2_OFFSET_MAGIC_START0 = 0;
inline constexpr std::size_t UF2_OFFSET_MAGIC_START1 = 4;
inline constexpr std::size_t UF2_OFFSET_FLAGS = 8;
inline constexpr std::size_t UF2_OFFSET_TARGET_ADDR = 12;
inline constexpr std::size_t UF2_OFFSET_PAYLOAD_SIZE = 16;
inline constexpr std::size_t UF2_OFFSET_BLOCK_NO = 20;
inline constexpr std::size_t UF2_OFFSET_NUM_BLOCKS = 24;
inline constexpr std::size_t UF2_OFFSET_FAMILY_ID = 28;
inline constexpr std::size_t UF2_OFFSET_DATA = 32;
inline constexpr std::size_t UF2_OFFSET_MAGIC_END = UF2_BLOCK_SIZE - 4;

// Encodes @p image, which starts at flash address @p base_address, into UF2
// blocks appended to @p out. Returns false and says why in @p error when the
// image is empty, the address is not page aligned or the image runs past the
// end of the 32-bit address space.
bool uf2_encode(std::span<const std::uint8_t> image, std::uint32_t base_address,
                std::uint32_t family_id, std::vector<std::uint8_t> &out,
                std::string &error);

} // namespace kavu_tools

#endif
