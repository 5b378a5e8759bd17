// The engine contract's cursor: a position in one table (through one of its
// indices) with its range, filters, locks, BLOBs and table streams.
//
// The abstract cursor implements only what every engine shares: its link in
// the database's cursor list, the field view (IqrFieldsSource) over the
// table's fields descriptor, GetFieldAsVariant (which reads BLOBs through the
// cursor) and the filter helpers that wrap a compiled expression or a
// callback in a descriptor for FilterAddCustom.  Filter handles name filter
// engines (0 stands for all of them in FilterRemove).  Record buffers, bookmarks and keys have the
// layouts of the dictionary; the cursor does not own them.
#pragma once

#include "contract/server_contract.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/qrsdFilterEngineBase.h"
#include "dictionary/qrsdFilterEngineCallback.h"
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qr {

class TqrBaseTableDescriptor;

class TqrAbstractCursor : public TqrAbstractTimeoutObject, public IqrFieldsSource, public IntrusiveListNode<> {
  QR_CLASS(TqrAbstractCursor, TqrAbstractTimeoutObject)
 public:
  TqrAbstractCursor(TqrAbstractDatabase* database, uint32_t timeout);
  ~TqrAbstractCursor() override;

  // The table's dictionary (not owned by the caller).
  virtual TqrDataDictionary* GetDictionary() = 0;
  // The table's descriptor: the dictionary itself for a root table.
  virtual TqrBaseTableDescriptor* GetTableDescriptor() = 0;
  virtual void GetTableName(std::string& name) = 0;
  // The field's value in `record`: Null for a null field; BLOB fields are
  // read through the cursor (memo: wide string in the field's code page; wide
  // memo: wide string; other BLOBs: a byte array 1..length; empty: Null).
  // Errors of the BLOB operations are raised as engine exceptions.
  void GetFieldAsVariant(const uint8_t* record, int32_t fieldNumber, Variant& value) override;
  // Raises the engine's exception class with `qrErrNotSupported` (12289).
  virtual void ForceImplicitTransactions();
  [[nodiscard]] virtual int32_t SetToBegin() = 0;
  [[nodiscard]] virtual int32_t SetToCursor(TqrAbstractCursor* other) = 0;
  [[nodiscard]] virtual int32_t SetToEnd() = 0;
  // Makes the first (forward) or last record that passes the given filters
  // current; `qrErrNoCurrentRecord` (8709) when there is none.  The filters serve this call only.
  [[nodiscard]] virtual int32_t SetToFilter(TqrBaseFilterDescriptor* recordFilter, TqrBaseFilterDescriptor* keyFilter,
                              bool forward) = 0;
  [[nodiscard]] virtual int32_t GetBookmark(const uint8_t* record, uint8_t* bookmark) = 0;
  [[nodiscard]] virtual int32_t CompareBookmarks(const uint8_t* bookmark1, const uint8_t* bookmark2, int32_t size,
                                   int8_t& comparison) = 0;
  [[nodiscard]] virtual int32_t SetToBookmark(const uint8_t* bookmark, int32_t size) = 0;
  [[nodiscard]] virtual int32_t GetBookmarkKey(const uint8_t* bookmark, int32_t fieldNumber, Variant& value) = 0;
  virtual bool RecNoSupported() = 0;
  [[nodiscard]] virtual int32_t RecNoGet(int64_t& recordNumber, bool fromEnd) = 0;
  [[nodiscard]] virtual int32_t RecNoSet(int64_t recordNumber, bool fromEnd) = 0;
  [[nodiscard]] virtual int32_t RecordGet(TqrLockType lockType, uint8_t* record) = 0;
  [[nodiscard]] virtual int32_t RecordGetNext(TqrLockType lockType, uint8_t* record) = 0;
  [[nodiscard]] virtual int32_t RecordGetPrior(TqrLockType lockType, uint8_t* record) = 0;
  // The record buffer is the caller's and writable: the engine fills in
  // defaults, auto-increment values, the record revision and BLOB numbers.
  [[nodiscard]] virtual int32_t RecordInsert(TqrLockType lockType, uint8_t* record) = 0;
  [[nodiscard]] virtual int32_t RecordModify(uint8_t* record, bool releaseLock) = 0;
  [[nodiscard]] virtual int32_t RecordDelete(uint8_t* record) = 0;
  [[nodiscard]] virtual int32_t RecordIsLocked(TqrLockType lockType, TqrLockPresent& present) = 0;
  [[nodiscard]] virtual int32_t RecordLockRelease(bool all) = 0;
  [[nodiscard]] virtual int32_t AutoIncGet(int64_t& value) = 0;
  [[nodiscard]] virtual int32_t AutoIncSet(int64_t value) = 0;
  // Wraps the compiled expression in a simple-expression filter descriptor
  // for FilterAddCustom; the descriptor is freed afterwards in every case.
  [[nodiscard]] virtual int32_t FilterAddSimpleExpression(std::span<const uint8_t> expression, TqrFilterHandle& filter);
  // The same with a callback filter descriptor.
  [[nodiscard]] virtual int32_t FilterAddCallback(intptr_t data, TqrFilterCallback callback, TqrFilterHandle& filter);
  [[nodiscard]] virtual int32_t FilterAddCustom(TqrBaseFilterDescriptor* descriptor, TqrFilterHandle& filter) = 0;
  [[nodiscard]] virtual int32_t FilterSetTimeout(uint32_t ms) = 0;
  [[nodiscard]] virtual int32_t FilterActivate(TqrFilterHandle filter) = 0;
  [[nodiscard]] virtual int32_t FilterDeactivate(TqrFilterHandle filter) = 0;
  [[nodiscard]] virtual int32_t FilterRemove(TqrFilterHandle filter) = 0;
  // An empty name selects by number; with keepPosition the cursor stays on
  // its record (`qrErrNoCurrentRecord` (8709) without one); an unknown index gives `qrErrNoSuchIndex` (9997).
  [[nodiscard]] virtual int32_t SwitchToIndex(std::string_view indexName, int32_t indexNumber, bool keepPosition) = 0;
  [[nodiscard]] virtual int32_t GetIndexID(int32_t& indexNumber) = 0;
  [[nodiscard]] virtual int32_t SetToKey(TqrSearchKeyAction action, int32_t fieldCount, int32_t partialLength, bool dataIsKey,
                           const uint8_t* keyOrRecord) = 0;
  [[nodiscard]] virtual int32_t RecordGetForKey(int32_t fieldCount, int32_t partialLength, bool dataIsKey,
                                  const uint8_t* keyOrRecord, uint8_t* record, bool matchFirst, bool firstCall) = 0;
  [[nodiscard]] virtual int32_t RangeReset() = 0;
  [[nodiscard]] virtual int32_t RangeSet(int32_t startFieldCount, int32_t startPartialLength, bool startDataIsKey,
                           const uint8_t* startKeyOrRecord, bool startInclusive, int32_t endFieldCount,
                           int32_t endPartialLength, bool endDataIsKey, const uint8_t* endKeyOrRecord,
                           bool endInclusive) = 0;
  [[nodiscard]] virtual int32_t CompareKeys(int32_t fieldCount, int32_t partialLength, bool firstDataIsKey, const uint8_t* first,
                              bool secondDataIsKey, const uint8_t* second, int8_t& comparison) = 0;
  [[nodiscard]] virtual int32_t KeyFilterAddSimpleExpression(std::span<const uint8_t> expression, TqrFilterHandle& filter);
  [[nodiscard]] virtual int32_t KeyFilterAddCallback(intptr_t data, TqrFilterCallback callback, TqrFilterHandle& filter);
  [[nodiscard]] virtual int32_t KeyFilterAddCustom(TqrBaseFilterDescriptor* descriptor, TqrFilterHandle& filter) = 0;
  [[nodiscard]] virtual int32_t KeyFilterActivate(TqrFilterHandle filter) = 0;
  [[nodiscard]] virtual int32_t KeyFilterDeactivate(TqrFilterHandle filter) = 0;
  [[nodiscard]] virtual int32_t KeyFilterRemove(TqrFilterHandle filter) = 0;
  // byteLimit 0x7FFFFFFF and recordLimit <= 0 mean no limit.
  [[nodiscard]] virtual int32_t RecordGetBatch(int32_t byteLimit, TqrRecordGetBatchExOptions options, TStream* stream,
                                 int32_t recordLimit, bool forward) = 0;
  [[nodiscard]] virtual int32_t RecordInsertBatch(TStream* batch) = 0;
  // BLOB copy mode: 0 BLOB fields become null, 1 copied, 2 linked.
  [[nodiscard]] virtual int32_t CopyRecords(TqrAbstractCursor* destination, uint8_t blobCopyMode, int32_t maxTransactionSize) = 0;
  [[nodiscard]] virtual int32_t CopyRecordsEx(TqrAbstractCursor* destination, uint8_t blobCopyMode, int32_t maxTransactionSize,
                                bool checkValidations) = 0;
  [[nodiscard]] virtual int32_t DeleteRecords() = 0;
  [[nodiscard]] virtual int32_t BlobCreate(int32_t fieldNumber, uint64_t& blobNumber) = 0;
  [[nodiscard]] virtual int32_t BlobCreateFile(int32_t fieldNumber, std::string_view fileName, uint64_t& blobNumber) = 0;
  [[nodiscard]] virtual int32_t BlobDelete(int32_t fieldNumber, uint64_t blobNumber) = 0;
  [[nodiscard]] virtual int32_t BlobFree(int32_t fieldNumber, uint64_t blobNumber) = 0;
  // readOriginal: the BLOB as stored, not a copy an open edit holds.
  [[nodiscard]] virtual int32_t BlobRead(int32_t fieldNumber, uint64_t blobNumber, int64_t offset, int32_t length, TStream* stream,
                           bool readOriginal) = 0;
  [[nodiscard]] virtual int32_t BlobWrite(int32_t fieldNumber, uint64_t blobNumber, int64_t offset, int32_t length,
                            const void* data) = 0;
  [[nodiscard]] virtual int32_t BlobTruncate(int32_t fieldNumber, uint64_t blobNumber, int64_t length) = 0;
  [[nodiscard]] virtual int32_t BlobGetLength(int32_t fieldNumber, uint64_t blobNumber, int64_t& length, bool readOriginal) = 0;
  [[nodiscard]] virtual int32_t BlobGetLengthEx(int32_t fieldNumber, uint64_t blobNumber, int64_t& length) = 0;
  [[nodiscard]] virtual int32_t TableStreamGetList(TqrStrings& list) = 0;
  [[nodiscard]] virtual int32_t TableStreamWrite(std::string_view streamName, TStream* stream) = 0;
  [[nodiscard]] virtual int32_t TableStreamRead(std::string_view streamName, TStream* stream) = 0;
  [[nodiscard]] virtual int32_t TableStreamDelete(std::string_view streamName) = 0;
  [[nodiscard]] virtual int32_t TableIsLocked(TqrLockType lockType, TqrLockPresent& present) = 0;
  [[nodiscard]] virtual int32_t TableLockAcquire(TqrLockType lockType) = 0;
  [[nodiscard]] virtual int32_t TableLockRelease(TqrLockType lockType, bool all) = 0;
  [[nodiscard]] virtual int32_t Duplicate(TqrOpenMode openMode, TqrAbstractCursor*& cursor) = 0;
  [[nodiscard]] virtual int32_t ChangePassword(std::string_view password) = 0;
  [[nodiscard]] virtual int32_t GetRecordCount(int64_t& count) = 0;
  [[nodiscard]] virtual int32_t GetRecordCountAsync(TqrAbstractTaskInfo*& task) = 0;
  // kind 0: all records; 1: all entries of the current index; 2 and above:
  // the records within the range that pass the filters (see the engines).
  [[nodiscard]] virtual int32_t GetRecordCountEx(uint8_t kind, int64_t& count, bool estimate) = 0;
  [[nodiscard]] virtual int32_t GetRecordCountExAsync(uint8_t kind, TqrAbstractTaskInfo*& task) = 0;

  // The field view answers from the fields descriptor of GetTableDescriptor
  // (nothing when the cursor has none); the source flag is 1 (a cursor can
  // deliver BLOB values) and the source object is the cursor.
  [[nodiscard]] bool GetFieldInfo(int32_t fieldNo, std::string_view fieldName, const uint8_t* buffer,
                                  TqrFieldType& type, int32_t& units, bool& isNull, const uint8_t*& data) override;
  int32_t GetSourceFlag() override { return 1; }
  int32_t GetFieldIndex(std::string_view name) override;
  int32_t GetFieldCount() override;
  IqrFieldTypeSource* GetFieldTypeSource(int32_t fieldNo) override;
  void* GetSourceObject() override { return this; }
  int32_t GetSourceExtra() override { return 0; }

  TqrAbstractDatabase* GetDatabase() const { return database_; }
  // Takes the cursor out of its database's list for good: from here on its
  // owner (a cursor or engine that wraps it) alone frees it, and freeing it
  // no longer takes the list's padlock, so an owner may free it under
  // padlocks that rank above that list.
  void DetachFromParent();
  TqrAbstractCursor* GetNextCursor() const { return TqrChildList<TqrAbstractCursor>::Next(this); }

 protected:
  void LinkToParent() override;
  void UnlinkFromParent() override;

 private:
  TqrFieldsDescriptor* Fields();
  [[noreturn]] void RaiseEngineError(int32_t code);

  TqrAbstractDatabase* database_;
  bool detached_ = false;
};

}  // namespace qr
