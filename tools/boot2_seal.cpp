// boot2_seal CODE.bin OUT.S [OUT.bin]
// Pads the assembled boot block, appends its CRC and writes it as assembler
// source for the section .boot_loader (and optionally as the raw 256 bytes).
#include <cstdio>
#include <string>
#include <vector>

#include "boot_block.h"
#include "file_io.h"

using namespace kavu_tools;

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s CODE.bin OUT.S [OUT.bin]\n", argv[0]);
        return 64;
    }
    std::vector<std::uint8_t> code;
    std::string error;
    boot_block_t block;
    if (!read_file(argv[1], code, error) || !boot_block_seal(code, block, error)) {
        std::fprintf(stderr, "boot2_seal: %s\n", error.c_str());
        return 1;
    }
    const std::string text = boot_block_assembly(block);
    const auto *chars = reinterpret_cast<const std::uint8_t *>(text.data());
    if (!write_file(argv[2], std::span(chars, text.size()), error)
        || (argc == 4 && !write_file(argv[3], block, error))) {
        std::fprintf(stderr, "boot2_seal: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
