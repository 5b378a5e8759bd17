/*
 * Turns bytes into upper-case hex text and reads such text back, one nibble at a time.
 */
#include "foundation/hex.h"

namespace qr {

std::string qrBytesToHex(const void* data, size_t count, std::string_view sep) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto* p = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve(count * (2 + sep.size()));
  for (size_t i = 0; i < count; ++i) {
    if (i) out += sep;
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

bool qrHexToBytes(std::string_view text, std::string& out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  // Holds the first digit of an unfinished pair, or -1 between pairs; a separator or the end of
  // the text is accepted only at -1.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == '\t' || c == '\n') {
      if (high >= 0) return false;  // a lone digit before a separator
      continue;
    }
    int v = nibble(c);
    // On failure out keeps the bytes decoded so far, so only the result tells whether it is
    // usable.
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  return high < 0;
}

}  // namespace qr
