/*
 * Cuts an image into fixed-size blocks, each self-describing through its own address, index and
 * total. All checks run before the output vector is touched, so a rejected image leaves it
 * unchanged. The blocks are then zeroed in one go and filled in order.
 */
#include "uf2.h"

#include <algorithm>

namespace kavu_tools {

namespace {

void put_word(std::uint8_t *at, std::uint32_t value)
{
    // Shifting stores the low byte first whatever the host's byte order: 0x0A324655 becomes 55 46
    // 32 0A.
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

} // namespace

bool uf2_encode(std::span<const std::uint8_t> image, std::uint32_t base_address,
                std::uint32_t family_id, std::vector<std::uint8_t> &out,
                std::string &error)
{
    if (image.empty()) {
        error = "the image is empty: there is nothing to write";
        return false;
    }
    if (base_address % UF2_PAYLOAD_SIZE != 0) {
        error = "the image address is not a multiple of 256, the flash page size";
        return false;
    }
    // Rounds up, so 300 bytes give 555 / 256 = 2 blocks.
    const std::size_t blocks = (image.size() + UF2_PAYLOAD_SIZE - 1) / UF2_PAYLOAD_SIZE;
    // Summed in 64 bits because 32 would wrap. An image ending exactly at 0x100000000 is accepted.
    const std::uint64_t end = static_cast<std::uint64_t>(base_address)
                              + static_cast<std::uint64_t>(blocks) * UF2_PAYLOAD_SIZE;
    if (end > 0x100000000ull) {
        error = "the image runs past the end of the 32-bit address space";
        return false;
    }

    const std::size_t first = out.size();
    // Zeroing here supplies the padding after a short last page and the unused bytes before the
    // end magic.
    out.resize(first + blocks * UF2_BLOCK_SIZE, 0);
    for (std::size_t n = 0; n < blocks; ++n) {
        std::uint8_t *block = out.data() + first + n * UF2_BLOCK_SIZE;
        const std::size_t offset = n * UF2_PAYLOAD_SIZE;
        // For 300 bytes, the second block copies 44 and keeps 212 zeros, though its size field
        // still says 256.
        const std::size_t length = std::min(UF2_PAYLOAD_SIZE, image.size() - offset);

        put_word(block + UF2_OFFSET_MAGIC_START0, UF2_MAGIC_START0);
        put_word(block + UF2_OFFSET_MAGIC_START1, UF2_MAGIC_START1);
        put_word(block + UF2_OFFSET_FLAGS, UF2_FLAG_FAMILY_ID_PRESENT);
        put_word(block + UF2_OFFSET_TARGET_ADDR,
                 base_address + static_cast<std::uint32_t>(offset));
        put_word(block + UF2_OFFSET_PAYLOAD_SIZE, UF2_PAYLOAD_SIZE);
        put_word(block + UF2_OFFSET_BLOCK_NO, static_cast<std::uint32_t>(n));
        put_word(block + UF2_OFFSET_NUM_BLOCKS, static_cast<std::uint32_t>(blocks));
        put_word(block + UF2_OFFSET_FAMILY_ID, family_id);
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), length,
                    block + UF2_OFFSET_DATA);
        put_word(block + UF2_OFFSET_MAGIC_END, UF2_MAGIC_END);
    }
    return true;
}

} // namespace kavu_tools
