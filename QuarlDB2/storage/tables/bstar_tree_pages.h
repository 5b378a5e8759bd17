// Field access to the B*-tree's pages, shared by maintenance and
// navigation.  See qrseIndexEngineStaticKeyBstarTree.h for the layout.
#pragma once

#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"
#include <cstdint>

namespace qr::bstar {

// Reads and writes the header fields of a B*-tree page held as raw bytes, going through
// little-endian helpers so that the stored form does not depend on the machine. The accessors take
// a pointer to the page's first byte and check neither pointer nor value. RaiseDamaged is the way
// out for a page whose numbers make no sense.
constexpr uint32_t kNodeChild0 = 40;
constexpr uint32_t kNodeKey0 = 44;
constexpr uint32_t kLeafSlot0 = 40;
constexpr uint32_t kNoBlock = 0xFFFFFFFFu;

inline uint16_t Count(const uint8_t* p) { return qrGetLE16(p + qrIndexCountOffset); }
inline uint16_t First(const uint8_t* p) { return qrGetLE16(p + qrIndexFirstOffset); }
inline uint8_t Type(const uint8_t* p) { return p[qrIndexTypeOffset]; }
inline uint32_t PrevLink(const uint8_t* p) { return qrGetLE32(p + qrIndexPrevOffset); }
inline uint32_t NextLink(const uint8_t* p) { return qrGetLE32(p + qrIndexNextOffset); }
inline uint32_t Own(const uint8_t* p) { return qrGetLE32(p + 4); }
// The value is cut to 16 bits, so n must not exceed 65535: 65536 would be stored as 0.
inline void SetCount(uint8_t* p, uint32_t n) { qrPutLE16(p + qrIndexCountOffset, static_cast<uint16_t>(n)); }
inline void SetFirst(uint8_t* p, uint32_t n) { qrPutLE16(p + qrIndexFirstOffset, static_cast<uint16_t>(n)); }
inline void SetPrev(uint8_t* p, uint32_t n) { qrPutLE32(p + qrIndexPrevOffset, n); }
inline void SetNext(uint8_t* p, uint32_t n) { qrPutLE32(p + qrIndexNextOffset, n); }
// Compares instead of subtracting, because the difference of two distant int64_t values can
// overflow.
inline int Three(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// `qrErrNotAnIndexBlock` (15424) for a page whose numbers do not fit the index.
[[noreturn]] inline void RaiseDamaged(TqrBlockAccess& access, uint32_t block) {
  throw EqrStaticKeyBstarTreeIndexEngineException(qrErrNotAnIndexBlock,
                                                  "Block just read from file is not a valid index block [%s, block %d]",
                                                  {access.GetFileName(), static_cast<int32_t>(block)});
}

}  // namespace qr::bstar
