// bin2uf2 IMAGE.bin ADDRESS OUT.uf2
// Writes the flash image IMAGE.bin, which belongs at ADDRESS (for example
// 0x10000000), as UF2 blocks for the RP2040.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "file_io.h"
#include "uf2.h"

using namespace kavu_tools;

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s IMAGE.bin ADDRESS OUT.uf2\n", argv[0]);
        return 64;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long address = std::strtoull(argv[2], &end, 0);
    if (errno != 0 || end == argv[2] || *end != '\0' || address > 0xFFFFFFFFull) {
        std::fprintf(stderr, "bin2uf2: %s is not a 32-bit address (write it like 0x10000000)\n",
                     argv[2]);
        return 64;
    }
    std::vector<std::uint8_t> image;
    std::vector<std::uint8_t> uf2;
    std::string error;
    if (!read_file(argv[1], image, error)
        || !uf2_encode(image, static_cast<std::uint32_t>(address), UF2_FAMILY_RP2040, uf2, error)
        || !write_file(argv[3], uf2, error)) {
        std::fprintf(stderr, "bin2uf2: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
