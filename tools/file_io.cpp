/*
 * Moves whole files between disk and memory through C stdio, reporting failure by a false return
 * and a message in the caller's string. Neither function touches that string on success.
 */
#include "file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kavu_tools {

bool read_file(const std::string &path, std::vector<std::uint8_t> &bytes, std::string &error)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    bytes.clear();
    std::uint8_t chunk[4096];
    std::size_t got;
    // A short read is still appended; only zero ends the loop, for end of file and error alike,
    // hence the ferror check.
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

bool write_file(const std::string &path, std::span<const std::uint8_t> bytes, std::string &error)
{
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Buffered bytes may reach the disk only here, so a failed close counts as a failed write.
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        error = "cannot write " + path + " (disk full?)";
        // Leaves no truncated output behind.
        std::remove(path.c_str());
        return false;
    }
    return true;
}

} // namespace kavu_tools
