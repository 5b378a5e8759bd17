// Explicit little-endian access to on-disk images, records, keys and
// streams: formats are written and read through these helpers, never
// through struct overlays or a module's own copy.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace qr {

inline uint16_t qrGetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t qrGetLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint64_t qrGetLE64(const uint8_t* p) { return qrGetLE32(p) | uint64_t{qrGetLE32(p + 4)} << 32; }
inline void qrPutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void qrPutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void qrPutLE64(uint8_t* p, uint64_t v) {
  qrPutLE32(p, static_cast<uint32_t>(v));
  qrPutLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

// A value of any width (integers, IEEE floats, the 10-byte extended as its
// byte array) stored in its little-endian bytes, as records and streams hold
// them.  The host is little-endian, so this is one unaligned copy.
static_assert(std::endian::native == std::endian::little, "records and formats are read in the host's order");
template <class T>
inline T qrLoadLE(const uint8_t* p) {
  static_assert(std::is_trivially_copyable_v<T>);
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
inline void qrStoreLE(uint8_t* p, T v) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace qr
