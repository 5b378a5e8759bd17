/*
 * Checks the kind of file before opening it, then gathers its bytes block by block and tests the
 * size as it goes, so reading stops soon after the bound is passed.
 */
#include "payroll/core/input_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace payroll {

std::optional<std::string> ReadInputFile(const std::string& path, size_t maxBytes, std::string& why) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error) {
    why = error.message();
    return std::nullopt;
  }
  // Only regular files: a FIFO or a device would block or never end.
  if (!std::filesystem::is_regular_file(status)) {
    why = "not a regular file";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes;
  char buffer[65536];
  // The last block is usually short: read() fails there, yet gcount() still tells how many bytes
  // arrived, and they must be appended.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<size_t>(in.gcount()));
    if (bytes.size() > maxBytes) {
      why = "larger than " + std::to_string(maxBytes) + " bytes";
      return std::nullopt;
    }
  }
  if (in.bad()) {
    why = "cannot be read";
    return std::nullopt;
  }
  return bytes;
}

}  // namespace payroll
