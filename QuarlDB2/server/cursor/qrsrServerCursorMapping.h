// The mapping cursor: a server cursor that shows the records of another
// server cursor (the inner cursor) in a different record layout.
//
// The conversion between the layouts belongs to a mapping handler, which the
// creator supplies with the presented dictionary; this cursor forwards the
// inner operations with translated field numbers, converts records both
// ways, presents at most one index (as index 0) and applies the filters
// added to it on the presented layout inside the inner cursor's scans.
//
// Owns: the inner cursor (taken out of its database's cursor list, so that
// only this cursor frees it), the handler, the two record buffers, the
// presented index's key engine, bookmark handler and bookmark buffer.
// Invariants:
//   1. The presented index id is 0 exactly when a key engine and bookmark
//      handler exist; otherwise it is the inner cursor's (negative) id.
//   2. A modify starts from the stored inner record, so inner fields that
//      are not presented keep their values.
//   3. The filter engine placed in the inner cursor's chain reads this
//      cursor's own chain through a reference: freeing the chain here makes
//      it accept every record.
#pragma once

#include "dictionary/qrsdBookmarkHandling.h"
#include "dictionary/qrsdFilterEngineBase.h"
#include "server/cursor/server_cursor.h"
#include <cstdint>
#include <functional>
#include <vector>

namespace qr {

QR_DECLARE_EXCEPTION(EqrMappingFilterEngine, EqrBaseFilterEngineException);

class TqrServerMappingCursor;

// Pairs a presented layout with an inner one.  The creator fills the
// presented dictionary before the mapping cursor is made.
class TqrBaseMappingHandler : public TqrObject {
  QR_CLASS(TqrBaseMappingHandler, TqrObject)
 public:
  TqrDataDictionary* PresentedDictionary = nullptr;
  TqrBaseTableDescriptor* PresentedTable = nullptr;
  TqrServerBaseCursor* MappingCursor = nullptr;

  virtual void SetMappingCursor(TqrServerBaseCursor* cursor) { MappingCursor = cursor; }
  // The inner field number of a presented field.
  virtual int32_t MapFieldToInner(int32_t fieldNumber) = 0;
  // The presented number of an inner field; negative when it is not presented.
  virtual int32_t MapFieldFromInner(int32_t fieldNumber) = 0;
  // Writes the presented record's values into an inner record buffer.
  [[nodiscard]] virtual int32_t MapRecordToInner(const uint8_t* presented, uint8_t* inner) = 0;
  // Writes an inner record's values into a presented record buffer.
  [[nodiscard]] virtual int32_t MapRecordFromInner(const uint8_t* inner, uint8_t* presented) = 0;

  // Takes the dictionary (owned) as both presented dictionary and table.
  void SetPresentedDictionary(TqrDataDictionary* dictionary);

 protected:
  void BeforeDestruction() override;

 private:
  TqrDataDictionary* owned_ = nullptr;
};

// Judges inner records by a filter chain over the presented layout.
class TqrMappingFilterEngine : public TqrBaseFilterEngine {
  QR_CLASS(TqrMappingFilterEngine, TqrBaseFilterEngine)
 public:
  using ExceptionType = EqrMappingFilterEngine;
  // chain answers the presented chain as it stands at each call (null: none).
  TqrMappingFilterEngine(TqrServerMappingCursor* cursor, std::function<TqrBaseFilterEngine*()> chain);

  bool GetActive() const override;
  TqrBaseFilterEngine* Clone(IqrFieldsSource*) const override { return nullptr; }
  TqrBaseFilterDescriptor* GetDescriptor() const override;
  bool MatchRecord(const uint8_t* innerRecord) override;
  bool IsLocallyActive() const override {
    TqrBaseFilterEngine* chain = chain_();
    return chain && chain->IsLocallyActive();
  }
  bool IsNotLocallyActive() const override {
    TqrBaseFilterEngine* chain = chain_();
    return chain && chain->IsNotLocallyActive();
  }

 private:
  TqrServerMappingCursor* cursor_;
  std::function<TqrBaseFilterEngine*()> chain_;
  std::vector<uint8_t> presented_;
};

class TqrServerMappingCursor : public TqrServerBaseCursor {
  QR_CLASS(TqrServerMappingCursor, TqrServerBaseCursor)
 public:
  // Takes the inner cursor and the handler (both owned from here on, also
  // when construction fails).
  TqrServerMappingCursor(TqrServerBaseCursor* inner, TqrBaseMappingHandler* handler);

  TqrDataDictionary* GetDictionary() override { return handler_ ? handler_->PresentedDictionary : nullptr; }
  TqrBaseTableDescriptor* GetTableDescriptor() override { return handler_ ? handler_->PresentedTable : nullptr; }
  void GetTableName(std::string& name) override;
  // Record numbers are the inner cursor's.
  bool RecNoSupported() override { return inner_ && inner_->RecNoSupported(); }
  void Shutdown() override;

  void SetChangeCallback(std::function<void()> callback) override;
  // The inner cursor runs the filtered reads: it gets the time-out too.
  [[nodiscard]] int32_t InternalFilterSetTimeout(const SessionLockHeld& inSession, uint32_t ms) override;
  [[nodiscard]] int32_t RenameField(int32_t fieldNumber, std::string_view newName) override;
  [[nodiscard]] int32_t AcquireTableTransLock(bool exclusive, bool noWait) override;
  void ReleaseTableTransLock() override;
  [[nodiscard]] int32_t CheckTransactionState() override;
  void InternalSetToBegin(const SessionLockHeld& inSession) override;
  [[nodiscard]] int32_t InternalSetToCursor(const SessionLockHeld& inSession, TqrAbstractCursor* other) override;
  void InternalSetToEnd(const SessionLockHeld& inSession) override;
  [[nodiscard]] int32_t InternalSetToFilter(const SessionLockHeld& inSession, TqrBaseFilterEngine* recordFilter,
                                            TqrBaseFilterEngine* keyFilter, bool forward) override;
  int32_t GetBookmarkSize() override;
  [[nodiscard]] int32_t InternalGetBookmark(const SessionLockHeld& inSession, uint8_t* bookmark, int32_t size) override;
  [[nodiscard]] int32_t InternalCompareBookmarks(const SessionLockHeld& inSession, const uint8_t* b1, const uint8_t* b2,
                                                 int8_t& answer) override;
  [[nodiscard]] int32_t InternalSetToBookmark(const SessionLockHeld& inSession, const uint8_t* bookmark,
                                              int32_t size) override;
  [[nodiscard]] int32_t InternalGetBookmarkKey(const SessionLockHeld& inSession, const uint8_t* bookmark,
                                               int32_t fieldNumber, Variant& value) override;
  [[nodiscard]] int32_t InternalRecNoGet(const SessionLockHeld& inSession, int64_t& number, bool fromEnd) override;
  [[nodiscard]] int32_t InternalRecNoSet(const SessionLockHeld& inSession, int64_t number, bool fromEnd) override;
  [[nodiscard]] int32_t InternalRecordGet(const SessionLockHeld& inSession, TqrLockType lockType,
                                          uint8_t* record) override;
  [[nodiscard]] int32_t InternalRecordGetNext(const SessionLockHeld& inSession, TqrLockType lockType,
                                              uint8_t* record) override;
  [[nodiscard]] int32_t InternalRecordGetPrior(const SessionLockHeld& inSession, TqrLockType lockType,
                                               uint8_t* record) override;
  [[nodiscard]] int32_t InternalRecordInsert(const SessionLockHeld& inSession, TqrLockType lockType, uint8_t options,
                                             uint8_t* record) override;
  [[nodiscard]] int32_t InternalRecordModify(const SessionLockHeld& inSession, uint8_t* record,
                                             bool releaseLock) override;
  [[nodiscard]] int32_t InternalRecordDelete(const SessionLockHeld& inSession) override;
  [[nodiscard]] int32_t InternalRecordIsLocked(const SessionLockHeld& inSession, TqrLockType lockType,
                                               TqrLockPresent& present) override;
  [[nodiscard]] int32_t InternalRecordLockRelease(const SessionLockHeld& inSession, bool all) override;
  [[nodiscard]] int32_t InternalTableIsLocked(const SessionLockHeld& inSession, TqrLockType lockType,
                                              TqrLockPresent& present) override;
  [[nodiscard]] int32_t InternalDeleteRecords(const SessionLockHeld& inSession) override;
  [[nodiscard]] int32_t InternalTableStreamGetList(const SessionLockHeld& inSession, TqrStrings& list) override;
  [[nodiscard]] int32_t InternalTableStreamRead(const SessionLockHeld& inSession, std::string_view name,
                                                TStream* stream) override;
  [[nodiscard]] int32_t InternalTableStreamWrite(const SessionLockHeld& inSession, std::string_view name,
                                                 TStream* stream) override;
  [[nodiscard]] int32_t InternalTableStreamDelete(const SessionLockHeld& inSession, std::string_view name) override;
  [[nodiscard]] int32_t InternalTableLockAcquire(const SessionLockHeld& inSession, TqrLockType lockType) override;
  [[nodiscard]] int32_t InternalTableLockRelease(const SessionLockHeld& inSession, TqrLockType lockType,
                                                 bool all) override;
  [[nodiscard]] int32_t InternalAutoIncGet(const SessionLockHeld& inSession, int64_t& value) override;
  [[nodiscard]] int32_t InternalAutoIncSet(const SessionLockHeld& inSession, int64_t value) override;
  IqrFieldsSource* GetKeyFieldsSource() override;
  // Answers `qrErrNoSuchIndex` (9997) for a number other than -1 and the
  // presented index's id: a switch that cannot happen is no success.
  [[nodiscard]] int32_t InternalSwitchToIndex(const SessionLockHeld& inSession, std::string_view name, int32_t number,
                                              bool keepPosition) override;
  [[nodiscard]] int32_t InternalGetIndexID(const SessionLockHeld& inSession, int32_t& number) override;
  [[nodiscard]] int32_t InternalSetToKey(const SessionLockHeld& inSession, TqrSearchKeyAction, const uint8_t*, bool,
                                         int32_t, int32_t) override;
  [[nodiscard]] int32_t InternalRecordGetForKey(const SessionLockHeld& inSession, const uint8_t*, bool, int32_t,
                                                int32_t, bool, bool, uint8_t*) override;
  void InternalRangeReset(const SessionLockHeld& inSession) override {}
  [[nodiscard]] int32_t InternalRangeSet(const SessionLockHeld& inSession, int32_t, int32_t, bool, const uint8_t*, bool,
                                         int32_t, int32_t, bool, const uint8_t*, bool) override;
  [[nodiscard]] int32_t InternalCompareKeys(const SessionLockHeld& inSession, const uint8_t*, bool, const uint8_t*,
                                            bool, int32_t, int32_t, int8_t&) override;
  [[nodiscard]] int32_t InternalBlobCreate(const SessionLockHeld& inSession, int32_t fieldNumber,
                                           uint64_t& blobNumber) override;
  [[nodiscard]] int32_t InternalBlobRead(const SessionLockHeld& inSession, int32_t fieldNumber, uint64_t blobNumber,
                                         int64_t offset, int32_t length, TStream* stream, bool readOriginal) override;
  [[nodiscard]] int32_t InternalBlobWrite(const SessionLockHeld& inSession, int32_t fieldNumber, uint64_t blobNumber,
                                          int64_t offset, int32_t length, const void* data) override;
  [[nodiscard]] int32_t InternalBlobGetLength(const SessionLockHeld& inSession, int32_t fieldNumber,
                                              uint64_t blobNumber, int64_t& length, bool readOriginal) override;
  [[nodiscard]] int32_t InternalBlobCreateFile(const SessionLockHeld& inSession, int32_t fieldNumber,
                                               std::string_view fileName, uint64_t& blobNumber) override;
  [[nodiscard]] int32_t InternalBlobDelete(const SessionLockHeld& inSession, int32_t fieldNumber,
                                           uint64_t blobNumber) override;
  [[nodiscard]] int32_t InternalBlobFree(const SessionLockHeld& inSession, int32_t fieldNumber,
                                         uint64_t blobNumber) override;
  [[nodiscard]] int32_t InternalBlobTruncate(const SessionLockHeld& inSession, int32_t fieldNumber, uint64_t blobNumber,
                                             int64_t length) override;
  [[nodiscard]] int32_t InternalBlobGetLengthEx(const SessionLockHeld& inSession, int32_t fieldNumber,
                                                uint64_t blobNumber, int64_t& length) override;
  [[nodiscard]] int32_t BlobCreateLink(int32_t fieldNumber, std::string_view tableName, uint64_t sourceNumber,
                                       uint64_t& blobNumber) override;
  [[nodiscard]] int32_t InternalBlobCopyFrom(const SessionLockHeld& inSession, TqrServerBaseCursor* source,
                                             int32_t sourceField, uint64_t sourceNumber, int32_t targetField,
                                             uint64_t& targetNumber, int64_t count) override;
  [[nodiscard]] int32_t InternalBlobAppendFrom(const SessionLockHeld& inSession, TqrServerBaseCursor* source,
                                               int32_t sourceField, int64_t count, int32_t targetField,
                                               uint64_t targetNumber, uint64_t sourceNumber) override;
  bool GetBlobLinkInfo(int32_t fieldNumber, uint64_t blobNumber, std::string& tableName,
                       uint64_t& sourceNumber) override;
  [[nodiscard]] int32_t InternalDuplicate(const SessionLockHeld& inSession, TqrOpenMode, TqrAbstractCursor*& cursor,
                                          bool) override;
  [[nodiscard]] int32_t InternalChangePassword(const SessionLockHeld& inSession, std::string_view password) override;
  void GetTablePassword(std::string& password) override;
  [[nodiscard]] int32_t InternalGetRecordCount(const SessionLockHeld& inSession, uint8_t kind, int64_t& count,
                                               bool estimate) override;
  void IterateRecords(uint8_t* record, bool backward, const TqrIterateRecordCallback& onRecord) override;

  TqrServerBaseCursor* Inner() const { return inner_; }
  TqrBaseMappingHandler* Handler() const { return handler_; }

 protected:
  void DoAfterConstruction() override;
  void DoDestroy() override;

 private:
  void ChooseInnerIndex();
  void PresentIndex();
  void FreeOwned();
  // Converts an inner read into the caller's presented buffer.
  int32_t ReadMapped(int32_t r, uint8_t* record);

  qrOwned<TqrPadlock> padlock_{qr::create<TqrPadlock>(TqrLockLevel::MappingCursor)};
  TqrServerBaseCursor* inner_;
  TqrBaseMappingHandler* handler_;
  std::vector<uint8_t> innerBuffer_;
  std::vector<uint8_t> presentedBuffer_;
  int32_t innerIndexId_ = -1;
  int32_t presentedIndexId_ = -1;
  qrOwned<TqrBaseKeyEngine> keyEngine_;
  qrOwned<TqrBookmarkHandler> bookmarks_;  // reads keyEngine_
  std::vector<uint8_t> bookmarkBuffer_;
};

}  // namespace qr

namespace qr {

// Makes a mapping cursor over inner with handler (both owned by the new
// cursor, or freed when it cannot be made), under the inner cursor's
// session lock.  0, or the failure's code with its pending text.
[[nodiscard]] int32_t qrCreateMappingCursor(TqrServerBaseCursor* inner, TqrBaseMappingHandler* handler,
                                            TqrServerMappingCursor*& cursor);

}  // namespace qr
