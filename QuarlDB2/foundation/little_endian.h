// Explicit little-endian access to on-disk images, records, keys and
// streams: formats are written and read through these helpers, never
// through struct overlays or a module's own copy.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace qr {

// A value of any width (integers, IEEE floats) at any address, in its
// little-endian bytes, as records, keys and streams hold them.  The host is
// little-endian, so this is one unaligned copy.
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

// The unsigned widths by name, as the format descriptions give them.
inline uint16_t qrGetLE16(const uint8_t* p) { return qrLoadLE<uint16_t>(p); }
inline uint32_t qrGetLE32(const uint8_t* p) { return qrLoadLE<uint32_t>(p); }
inline uint64_t qrGetLE64(const uint8_t* p) { return qrLoadLE<uint64_t>(p); }
inline void qrPutLE16(uint8_t* p, uint16_t v) { qrStoreLE(p, v); }
inline void qrPutLE32(uint8_t* p, uint32_t v) { qrStoreLE(p, v); }
inline void qrPutLE64(uint8_t* p, uint64_t v) { qrStoreLE(p, v); }

}  // namespace qr
