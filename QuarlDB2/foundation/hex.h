// Bytes as upper-case hexadecimal text and back: what diagnostics print and
// what tests compare golden bytes with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

// "0A1B" (sep empty) or "0A 1B" (sep " ").
std::string qrBytesToHex(const void* data, size_t count, std::string_view sep = "");
inline std::string qrBytesToHex(std::string_view bytes, std::string_view sep = "") {
  return qrBytesToHex(bytes.data(), bytes.size(), sep);
}
inline std::string qrBytesToHex(const std::vector<uint8_t>& bytes, std::string_view sep = "") {
  return qrBytesToHex(bytes.data(), bytes.size(), sep);
}

// Reads pairs of hex digits (either case), skipping blanks and commas between
// them; false for an odd digit count or any other character.
bool qrHexToBytes(std::string_view text, std::string& out);

}  // namespace qr
