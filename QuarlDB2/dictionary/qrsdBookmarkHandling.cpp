/*
 * Packs a cursor position into a checksummed byte string, and later verifies, orders and unpacks
 * it. WriteBookmark fills header and key and computes the checksum last, over the bytes that
 * follow it. CompareBookmarks and GetBookmarkKey pass their input through CheckBookmark before
 * they use a field, so both accept just bookmarks with the handler's own index number and key
 * length. The free function qrIsRecordBookmark needs no handler and so cannot test the index.
 */
#include "dictionary/qrsdBookmarkHandling.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrllUtils.h"
#include <cstring>

namespace qr {

namespace {

using P = TqrIndexPathPosition;

// Byte 11 has no offset here: it stays zero from the memset in WriteBookmark, yet the checksum
// covers it.
constexpr size_t kIndexAt = 4, kPositionAt = 8, kKeyValidAt = 9, kDeletedAt = 10, kRefAt = 12, kKeyLengthAt = 20;

P PositionOf(const uint8_t* b) { return static_cast<P>(b[kPositionAt]); }
int64_t BookmarkRef(const uint8_t* b) { return static_cast<int64_t>(qrGetLE64(b + kRefAt)); }
// Compares instead of subtracting, because the difference of two 64-bit values need not fit an
// int.
int CompareRefs(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

bool qrIsRecordBookmark(const uint8_t* bookmark, size_t size) {
  if (!bookmark || size < static_cast<size_t>(qrBookmarkHeaderSize)) return false;
  // The length field must account for exactly the rest of the buffer: with size 40 it has to be
  // 16. This is stricter than CheckBookmark, which lets a larger buffer through.
  if (qrGetLE32(bookmark + kKeyLengthAt) != size - static_cast<size_t>(qrBookmarkHeaderSize)) return false;
  if (PositionOf(bookmark) != P::ippOnKey || bookmark[kDeletedAt] != 0) return false;
  return qrGetLE32(bookmark) == qrElfHash(bookmark + 4, size - 4);
}

int32_t TqrBookmarkHandler::CheckBookmark(const uint8_t* bookmark, int32_t size) const {
  // The size is checked for every handler, also the one without key
  // engine, so a short buffer is never read.
  if (!bookmark || size < GetBookmarkSize()) return qrErrBookmarkMismatch;
  if (static_cast<int32_t>(qrGetLE32(bookmark + kIndexAt)) != indexId_) return qrErrBookmarkMismatch;
  if (static_cast<int32_t>(qrGetLE32(bookmark + kKeyLengthAt)) != KeyLength()) return qrErrBookmarkMismatch;
  if (bookmark[kPositionAt] > static_cast<uint8_t>(P::ippEof)) return qrErrBookmarkMismatch;
  // Hashes GetBookmarkSize() - 4 bytes rather than size - 4, so spare bytes behind the key do not
  // count.
  const uint32_t hash = qrElfHash(bookmark + 4, static_cast<size_t>(GetBookmarkSize() - 4));
  if (qrGetLE32(bookmark) != hash) return qrErrBookmarkMismatch;
  return 0;
}

int32_t TqrBookmarkHandler::CompareBookmarks(const uint8_t* b1, const uint8_t* b2, int32_t size, int& r) const {
  if (CheckBookmark(b1, size) || CheckBookmark(b2, size)) return qrErrBookmarkMismatch;
  const P p1 = PositionOf(b1), p2 = PositionOf(b2);
  if (p1 == P::ippUnknown) return qrErrBookmarkMismatch;
  if (p1 == P::ippBof) {
    r = p2 == P::ippBof ? 0 : -1;
    return 0;
  }
  if (p1 == P::ippEof) {
    r = p2 == P::ippEof ? 0 : 1;
    return 0;
  }
  if (p2 == P::ippUnknown) return qrErrBookmarkMismatch;
  // p1 is no end here, so an end as p2 decides alone: 1 against the start, -1 against the end.
  if (p2 == P::ippBof || p2 == P::ippEof) {
    r = p2 == P::ippBof ? 1 : -1;
    return 0;
  }
  r = 0;
  if (keyEngine_) {
    if (!b1[kKeyValidAt] || !b2[kKeyValidAt]) return qrErrBookmarkMismatch;
    r = keyEngine_->CompareKey(b1 + qrBookmarkHeaderSize, b2 + qrBookmarkHeaderSize);
  }
  if (r == 0) r = CompareRefs(BookmarkRef(b1), BookmarkRef(b2));
  // Same key and reference: the cracks lie on either side of the record, so before < on < after.
  // On the key against crack-before gives 1, against crack-after -1.
  if (r == 0) {
    if (p1 == P::ippOnCrackBefore)
      r = p2 == P::ippOnCrackBefore ? 0 : -1;
    else if (p1 == P::ippOnCrackAfter)
      r = p2 == P::ippOnCrackAfter ? 0 : 1;
    else
      r = p2 == P::ippOnCrackBefore ? 1 : (p2 == P::ippOnCrackAfter ? -1 : 0);
  }
  return 0;
}

int32_t TqrBookmarkHandler::GetBookmarkKey(const uint8_t* bookmark, int32_t size, std::vector<Variant>& values) const {
  values.clear();
  if (CheckBookmark(bookmark, size)) return qrErrBookmarkMismatch;
  const P p = PositionOf(bookmark);
  if (p == P::ippBof || p == P::ippEof) {
    values.push_back(Variant::Null());
    return 0;
  }
  if (p == P::ippUnknown) return qrErrBookmarkMismatch;
  if (!keyEngine_) {
    values.push_back(Variant(BookmarkRef(bookmark)));
    return 0;
  }
  if (!bookmark[kKeyValidAt]) return qrErrBookmarkMismatch;
  keyEngine_->KeyToVariants(bookmark + qrBookmarkHeaderSize, values);
  return 0;
}

int32_t TqrBookmarkHandler::WriteBookmark(uint8_t* buffer, int32_t size, TqrIndexPathPosition position, bool keyValid,
                                          bool deleted, int64_t refNr, const uint8_t* key) const {
  if (!buffer || size < GetBookmarkSize()) return qrErrInvalidParameter;
  std::memset(buffer, 0, qrBookmarkHeaderSize);
  qrPutLE32(buffer + kIndexAt, static_cast<uint32_t>(indexId_));
  buffer[kPositionAt] = static_cast<uint8_t>(position);
  // From here on keyValid means that a key is really copied. A true flag with a null key is stored
  // as 0, and InitKey then fills the key area, which the checksum covers as well.
  keyValid = keyValid && key && keyEngine_;
  buffer[kKeyValidAt] = keyValid ? 1 : 0;
  buffer[kDeletedAt] = deleted ? 1 : 0;
  qrPutLE64(buffer + kRefAt, static_cast<uint64_t>(refNr));
  qrPutLE32(buffer + kKeyLengthAt, static_cast<uint32_t>(KeyLength()));
  if (keyEngine_) {
    if (keyValid)
      keyEngine_->CopyKey(key, buffer + qrBookmarkHeaderSize);
    else
      keyEngine_->InitKey(buffer + qrBookmarkHeaderSize);
  }
  qrPutLE32(buffer, qrElfHash(buffer + 4, static_cast<size_t>(GetBookmarkSize() - 4)));
  return 0;
}

TqrBookmarkHandler& TqrBookmarkHandler::Default() {
  // Immutable and without owner links, so one instance serves the process.
  static TqrBookmarkHandler handler(-1, nullptr);
  return handler;
}

}  // namespace qr
