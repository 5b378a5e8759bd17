// The in-memory temporary tables.
#include "storage/tables/temporary_tables.h"
#include "foundation/qrllErrors.h"
#include <cstring>

namespace qr {

// Keeps a temporary table as one byte vector of fixed-length records, read through a cursor index
// that starts at -1. CreateTemporary takes the record length from the dictionary and refuses one
// that is zero or negative. Each table holds a reference to its provider and updates the counters
// there, so the provider must outlive its tables.
class MemoryTemporaryTable : public TqrTemporaryTable {
  QR_CLASS(MemoryTemporaryTable, TqrTemporaryTable)
 public:
  MemoryTemporaryTable(TqrMemoryTemporaryTables& owner, size_t length) : owner_(owner), length_(length) {
    ++owner_.created_;
    ++owner_.live_;
  }
  void BeforeDestruction() override {
    --owner_.live_;
    TqrTemporaryTable::BeforeDestruction();
  }
  int32_t RecordInsert(const uint8_t* record) override {
    if (!record) return qrErrInvalidParameter;
    // Counts the attempt before the failure check, so a refused insert uses up a number too: with
    // failFrom_ 3, the third insert and later ones store nothing.
    const int64_t n = ++owner_.inserted_;
    if (owner_.failFrom_ && n >= owner_.failFrom_) return owner_.failCode_;
    bytes_.insert(bytes_.end(), record, record + length_);
    return 0;
  }
  int32_t SetToBegin() override {
    at_ = -1;
    return 0;
  }
  int32_t RecordGetNext(uint8_t* record) override {
    if (at_ + 1 >= Count()) {
      // Parks past the last record, so that RecordGet then answers qrErrEndOfTable instead of
      // reading the last record again.
      at_ = Count();
      return qrErrEndOfTable;
    }
    ++at_;
    return record ? RecordGet(record) : 0;
  }
  int32_t RecordGet(uint8_t* record) override {
    if (at_ < 0 || at_ >= Count()) return qrErrEndOfTable;
    if (record) std::memcpy(record, bytes_.data() + static_cast<size_t>(at_) * length_, length_);
    return 0;
  }

 private:
  int64_t Count() const { return length_ ? static_cast<int64_t>(bytes_.size() / length_) : 0; }
  TqrMemoryTemporaryTables& owner_;
  size_t length_;
  std::vector<uint8_t> bytes_;
  int64_t at_ = -1;
};

int32_t TqrMemoryTemporaryTables::CreateTemporary(TqrDataDictionary& dictionary, uint32_t,
                                                  qrOwned<TqrTemporaryTable>& table) {
  const int32_t length = dictionary.GetFieldsDescriptor()->GetRecordLength();
  if (length <= 0) return qrErrInvalidParameter;
  table.reset(qr::create<MemoryTemporaryTable>(*this, static_cast<size_t>(length)));
  return 0;
}

}  // namespace qr
