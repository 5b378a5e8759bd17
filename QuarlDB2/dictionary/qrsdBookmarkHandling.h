// Bookmarks: a cursor's position in one index as an opaque byte string that
// clients keep and hand back.
//
// Layout (little-endian), BookmarkSize = 24 + the key engine's KeyLength:
//    0  4  checksum: ELF hash of bytes 4 .. end of key
//    4  4  index number (-1 for a position without index engine)
//    8  1  position (TqrIndexPathPosition)
//    9  1  key valid          10 1 deleted          11 1 zero
//   12  8  reference number of the record at or next to the position
//   20  4  key length (0 without key engine)
//   24  .. key in the key engine's layout (empty when not valid)
//
// Invariants:
//   1. Bookmarks come from outside: the given size is checked before any
//      byte is read, and every check (size, index, key length, checksum)
//      passes before any content is used; a failure answers `qrErrBookmarkMismatch` (10021).
//   2. A handler holds no changing state; any thread may use it.
#pragma once

#include "dictionary/index_positions.h"
#include "dictionary/qrsdKeyEngineBase.h"
#include <cstdint>

namespace qr {

constexpr int32_t qrBookmarkHeaderSize = 24;

// Whether size bytes hold a bookmark some handler wrote on a record (its own
// key length, on a key, not deleted, its checksum), whatever index it
// belongs to.
[[nodiscard]] bool qrIsRecordBookmark(const uint8_t* bookmark, size_t size);

class TqrBookmarkHandler : public TqrObject {
  QR_CLASS(TqrBookmarkHandler, TqrObject)
 public:
  // keyEngine is not owned and may be null (then indexId is -1).
  TqrBookmarkHandler(int32_t indexId, TqrBaseKeyEngine* keyEngine) : indexId_(indexId), keyEngine_(keyEngine) {}

  int32_t IndexID() const { return indexId_; }
  TqrBaseKeyEngine* KeyEngine() const { return keyEngine_; }
  int32_t GetBookmarkSize() const { return qrBookmarkHeaderSize + KeyLength(); }

  // 0, or `qrErrBookmarkMismatch` (10021) for a missing, short, foreign or altered bookmark.
  [[nodiscard]] int32_t CheckBookmark(const uint8_t* bookmark, int32_t size) const;
  // The order of two positions in result: ends first, then key, reference
  // and crack side.  0 or `qrErrBookmarkMismatch` (10021).
  [[nodiscard]] int32_t CompareBookmarks(const uint8_t* b1, const uint8_t* b2, int32_t size, int& result) const;
  // The key values (Null at an end; the reference without key engine).
  // Several key fields give their values in key order.  0 or `qrErrBookmarkMismatch` (10021).
  int32_t GetBookmarkKey(const uint8_t* bookmark, int32_t size, std::vector<Variant>& values) const;

  // Writes a bookmark of this handler's index; a null or invalid key writes
  // an empty one.  `qrErrInvalidParameter` (9986) when size is below GetBookmarkSize.
  [[nodiscard]] int32_t WriteBookmark(uint8_t* buffer, int32_t size, TqrIndexPathPosition position, bool keyValid,
                                      bool deleted, int64_t refNr, const uint8_t* key) const;

  // The handler of positions without index engine; lives while the
  // dictionary is registered.
  static TqrBookmarkHandler& Default();

 private:
  int32_t KeyLength() const { return keyEngine_ ? keyEngine_->KeyLength() : 0; }

  const int32_t indexId_;
  TqrBaseKeyEngine* const keyEngine_;
};

}  // namespace qr
