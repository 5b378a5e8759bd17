// The cache a caching BLOB handler keeps of one cursor's BLOB edits: rows
// keyed by BLOB number (its state and field) and, for a changed BLOB, a
// private copy.  The server keeps the rows in a private table of the
// dictionary below, opened through a table cursor, and the copies in that
// table's BLOBs; tools and tests use the in-memory cache.
//
// Owns: a cache owns its rows and copies; a provider owns nothing it hands
// out.
//
// Invariants:
//   1. At most one row per BLOB number; a row in state 2 names a copy that
//      exists, rows in other states name none (copy 0).
//   2. Every operation answers a result code; none raises.
#pragma once

#include "dictionary/qrsdDataDictionary.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/stream.h"
#include <cstdint>
#include <map>
#include <vector>

namespace qr {

// Cache states: created during the edit, deletion pending, changed copy held.
constexpr uint8_t qrBlobCacheCreated = 0;
constexpr uint8_t qrBlobCacheDeletePending = 1;
constexpr uint8_t qrBlobCacheChanged = 2;

struct TqrBlobCacheRow {
  uint64_t BlobNr = 0;
  uint8_t BlobStateInfo = 0;
  uint64_t CachedBlob = 0;  // the copy (state 2), else 0
  int32_t FieldNo = 0;
};

class TqrBlobCache : public TqrObject {
  QR_CLASS(TqrBlobCache, TqrObject)
 public:
  // 0 and the row, or `qrErrRecordNotFound` (8710) when the BLOB has none.
  [[nodiscard]] virtual int32_t FindRow(uint64_t blobNr, TqrBlobCacheRow& row) = 0;
  // `qrErrKeyViolation` (9729) when the BLOB has a row already.
  [[nodiscard]] virtual int32_t InsertRow(const TqrBlobCacheRow& row) = 0;
  // Removes the row and its copy; 0 also when there is none.
  [[nodiscard]] virtual int32_t DeleteRow(uint64_t blobNr) = 0;
  // The row with the smallest BLOB number above after; `qrErrEndOfTable` (8706) past the last.
  [[nodiscard]] virtual int32_t NextRow(uint64_t after, TqrBlobCacheRow& row) = 0;
  virtual bool IsEmpty() = 0;

  // The copies, with the BLOB engine's rules for offsets and lengths.
  [[nodiscard]] virtual int32_t CreateCopy(uint64_t& number) = 0;
  [[nodiscard]] virtual int32_t WriteCopy(uint64_t number, int64_t offset, uint32_t count, const void* data) = 0;
  [[nodiscard]] virtual int32_t ReadCopy(uint64_t number, int64_t offset, uint32_t count, TStream& stream) = 0;
  [[nodiscard]] virtual int32_t GetCopyLength(uint64_t number, int64_t& length) = 0;
  [[nodiscard]] virtual int32_t TruncateCopy(uint64_t number, int64_t length) = 0;
};

class TqrBlobCacheProvider {
 public:
  virtual ~TqrBlobCacheProvider() = default;
  // A new, empty cache of the layout qrBlobCacheDictionary gives.
  [[nodiscard]] virtual int32_t OpenBlobCache(const TqrDataDictionary& dictionary, qrOwned<TqrBlobCache>& cache) = 0;
};

// The cache table's dictionary ("BlobNr" Int64, "BlobStateInfo" Byte,
// "CachedBlob" Blob, "FieldNo" Int32, index "Default" on "BlobNr"): built
// once per process, read-only, shared.
const TqrDataDictionary& qrBlobCacheDictionary();

// Caches held in memory; counts the caches it handed out that are still open.
class TqrMemoryBlobCaches : public TqrBlobCacheProvider {
 public:
  int32_t OpenBlobCache(const TqrDataDictionary& dictionary, qrOwned<TqrBlobCache>& cache) override;
  int32_t Live() const { return live_; }

 private:
  friend class MemoryBlobCache;
  int32_t live_ = 0;
};

}  // namespace qr
