// A 64-bit prefix of an integer key that orders like the key's first field:
// prefix(a) < prefix(b) only when a sorts before b, and keys equal in that
// field share the prefix.  Sorting by (prefix, key) compares two words for
// almost every pair instead of decoding both keys.
#pragma once

#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include <cstdint>

namespace qr {

// Whether layout's first field gives a prefix (a null that compares equal
// to values gives none).
inline bool qrIntegerKeyHasPrefix(const TqrIntegerKeyLayout& layout) {
  if (layout.Count == 0) return false;
  const TqrIntegerKeyLayout::Field& f = layout.Fields[0];
  return f.NullBit < 0 || f.NullOrder != 0;
}

inline uint64_t qrIntegerKeyPrefix(const TqrIntegerKeyLayout& layout, const uint8_t* key) {
  const TqrIntegerKeyLayout::Field& f = layout.Fields[0];
  if (f.NullBit >= 0 && (key[f.NullBit >> 3] >> (f.NullBit & 7) & 1) != 0)
    return f.NullOrder > 0 ? 0 : UINT64_MAX;  // the null answers -NullOrder against any value
  const uint8_t* x = key + f.Offset;
  int64_t u;
  switch (f.Width) {
    case 1:
      u = f.Signed ? int64_t{static_cast<int8_t>(*x)} : int64_t{*x};
      break;
    case 2:
      u = f.Signed ? int64_t{qrLoadLE<int16_t>(x)} : int64_t{qrLoadLE<uint16_t>(x)};
      break;
    case 4:
      u = f.Signed ? int64_t{qrLoadLE<int32_t>(x)} : int64_t{qrLoadLE<uint32_t>(x)};
      break;
    default:
      u = qrLoadLE<int64_t>(x);
      break;
  }
  return qrIntegerOrderWord(u, f.Sign);
}

}  // namespace qr
