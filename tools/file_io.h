// Whole-file reads and writes for the command-line tools; errors name the file
// and the reason.
#ifndef KAVU_TOOLS_FILE_IO_H
#define KAVU_TOOLS_FILE_IO_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kavu_tools {

bool read_file(const std::string &path, std::vector<std::uint8_t> &bytes, std::string &error);
bool write_file(const std::string &path, std::span<const std::uint8_t> bytes, std::string &error);

} // namespace kavu_tools

#endif
