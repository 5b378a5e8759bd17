// The cache table's dictionary and the in-memory BLOB cache.
#include "storage/tables/blob_cache.h"
#include "dictionary/index_descriptors.h"
#include "foundation/qrllErrors.h"
#include <algorithm>
#include <mutex>

namespace qr {

// The first caller builds the dictionary inside call_once while concurrent callers wait; later
// calls return the finished pointer. If building throws, the flag stays unset, the owned pointer
// frees the partial dictionary and the next call starts over.
const TqrDataDictionary& qrBlobCacheDictionary() {
  static std::once_flag once;
  static TqrDataDictionary* dictionary = nullptr;
  std::call_once(once, [] {
    qrOwned<TqrDataDictionary> d(qrNewDataDictionary());
    TqrFieldsDescriptor* f = d->GetFieldsDescriptor();
    f->AddField("BlobNr", "", TqrFieldType::qrtInt64, 0, 0, false);
    f->AddField("BlobStateInfo", "", TqrFieldType::qrtByte, 0, 0, false);
    f->AddField("CachedBlob", "", TqrFieldType::qrtBlob, 0, 0, false);
    f->AddField("FieldNo", "", TqrFieldType::qrtInt32, 0, 0, false);
    d->CreateBlobDescriptor();
    TqrIndexDescriptor* index = d->EnsureIndicesDescriptor()->AddIndex("Default", 0, nullptr, nullptr, "", 0);
    static_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor())->AddKeyField(0);
    d->MakeReadOnly();
    dictionary = d.release();  // lives as long as the process
  });
  return *dictionary;
}

// Two maps joined by CachedBlob: rows_ by BLOB number, copies_ by copy number. A copy has to exist
// before a row can name it, so CreateCopy comes before InsertRow.
class MemoryBlobCache : public TqrBlobCache {
  QR_CLASS(MemoryBlobCache, TqrBlobCache)
 public:
  // Counted here and uncounted in BeforeDestruction, so the provider must outlive its caches.
  explicit MemoryBlobCache(TqrMemoryBlobCaches& owner) : owner_(owner) { ++owner_.live_; }
  void BeforeDestruction() override {
    --owner_.live_;
    TqrBlobCache::BeforeDestruction();
  }
  int32_t FindRow(uint64_t blobNr, TqrBlobCacheRow& row) override {
    auto it = rows_.find(blobNr);
    if (it == rows_.end()) return qrErrRecordNotFound;
    row = it->second;
    return 0;
  }
  int32_t InsertRow(const TqrBlobCacheRow& row) override {
    if (rows_.count(row.BlobNr)) return qrErrKeyViolation;
    // A non-zero copy number must be one CreateCopy gave out; a row naming an unknown one is
    // refused and nothing is stored.
    if (row.CachedBlob && !copies_.count(row.CachedBlob)) return qrErrInvalidParameter;
    rows_[row.BlobNr] = row;
    return 0;
  }
  int32_t DeleteRow(uint64_t blobNr) override {
    auto it = rows_.find(blobNr);
    if (it == rows_.end()) return 0;
    // Copy numbers start at 1, so for a row without a copy (0) this erases nothing. It has to
    // precede the row's own erase, which invalidates the iterator.
    copies_.erase(it->second.CachedBlob);
    rows_.erase(it);
    return 0;
  }
  int32_t NextRow(uint64_t after, TqrBlobCacheRow& row) override {
    // Strictly above, so a walk that passes in the last number seen goes on correctly even when
    // that row was deleted meanwhile.
    auto it = rows_.upper_bound(after);
    if (it == rows_.end()) return qrErrEndOfTable;
    row = it->second;
    return 0;
  }
  bool IsEmpty() override { return rows_.empty(); }
  int32_t CreateCopy(uint64_t& number) override {
    number = ++lastCopy_;
    copies_[number];
    return 0;
  }
  int32_t WriteCopy(uint64_t number, int64_t offset, uint32_t count, const void* data) override {
    auto it = copies_.find(number);
    if (it == copies_.end()) return qrErrBlobError;
    std::vector<uint8_t>& bytes = it->second;
    // An offset equal to the size appends; one beyond it would leave a gap. With 10 bytes held, 10
    // is accepted and 11 refused.
    if (offset < 0 || offset > static_cast<int64_t>(bytes.size())) return qrErrInvalidBlobOffset;
    // The sum is 64-bit and cannot wrap; a copy holds at most 2147483647 bytes.
    if (offset + count >= (int64_t{1} << 31)) return qrErrBlobTooLarge;
    if (offset + count > static_cast<int64_t>(bytes.size())) bytes.resize(static_cast<size_t>(offset + count));
    if (count) std::copy_n(static_cast<const uint8_t*>(data), count, bytes.begin() + offset);
    return 0;
  }
  int32_t ReadCopy(uint64_t number, int64_t offset, uint32_t count, TStream& stream) override {
    auto it = copies_.find(number);
    if (it == copies_.end()) return qrErrBlobError;
    const std::vector<uint8_t>& bytes = it->second;
    if (offset < 0 || offset >= static_cast<int64_t>(bytes.size())) return 0;
    // Clamped to what is left: 10 bytes held, offset 8 and count 100 give 2. The cast fits because
    // WriteCopy keeps copies below 2 GiB.
    const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(bytes.size()) - offset);
    stream.WriteBuffer(bytes.data() + offset, static_cast<int32_t>(n));
    return 0;
  }
  int32_t GetCopyLength(uint64_t number, int64_t& length) override {
    auto it = copies_.find(number);
    length = 0;
    if (it == copies_.end()) return qrErrBlobError;
    length = static_cast<int64_t>(it->second.size());
    return 0;
  }
  int32_t TruncateCopy(uint64_t number, int64_t length) override {
    auto it = copies_.find(number);
    if (it == copies_.end()) return qrErrBlobError;
    // Only shortens or keeps the length; growing goes through WriteCopy.
    if (length < 0 || length > static_cast<int64_t>(it->second.size())) return qrErrInvalidBlobLength;
    it->second.resize(static_cast<size_t>(length));
    return 0;
  }

 private:
  TqrMemoryBlobCaches& owner_;
  std::map<uint64_t, TqrBlobCacheRow> rows_;
  std::map<uint64_t, std::vector<uint8_t>> copies_;
  uint64_t lastCopy_ = 0;
};

int32_t TqrMemoryBlobCaches::OpenBlobCache(const TqrDataDictionary&, qrOwned<TqrBlobCache>& cache) {
  cache.reset(qr::create<MemoryBlobCache>(*this));
  return 0;
}

}  // namespace qr
