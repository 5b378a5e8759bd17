// The client datasets: a dataset presents one engine cursor of the contract
// as a platform dataset (fields, record buffers, navigation, bookmarks,
// editing, BLOB streams, block reads), whatever engine serves it.
//
// Owns (per dataset): its cursor component (TqrCursor), the engine cursor
// while open, the field mappers and rule handlers made at open, the record
// buffer pool, the old-record copy while editing and the block-read batch.
// Record buffer layout (computed once per open, only while no buffer is out):
//   [engine record | bookmark | calculated fields | record info (5 bytes)]
// Invariants:
//   1. the open BLOB streams of a dataset form a list the dataset heads;
//      every stream unlinks itself when freed, and the operations that move
//      or change the record refuse to run while any is open;
//   2. while the no-read flag is set, navigation reads nothing (tables
//      opened write-only, opening with a pending block read);
//   3. a block-read batch is input: every count, size and offset in it is
//      checked against the bytes received before use.
#pragma once

#include "client/client_database.h"
#include "client/client_errors.h"
#include "client/field_mappers.h"
#include "client/filter_text.h"
#include "client/platform_dataset.h"
#include "contract/cursor_contract.h"
#include "dictionary/qrsdDefaultValueEngine.h"
#include "dictionary/qrsdValidationEngine.h"
#include "dictionary/rule_cursor.h"
#include "foundation/memory_stream.h"
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

class TqrDataset;
class TqrCursor;

enum TqrDataSetOption : uint8_t { dsoOptimisticLocks, dsoAddKeyAsVariantField, dsoRecNoSupport };
using TqrDataSetOptions = uint8_t;
constexpr TqrDataSetOptions qrDataSetOption(TqrDataSetOption o) { return uint8_t(1u << o); }

// BLOB data moves in pieces of at most this many bytes per engine call.
extern int32_t qrBlobChunkSize;

// Ties a dataset to its database component: the database's stops reach the
// dataset, which closes.
class TqrCursor : public TqrDataAccessStateComponent {
  QR_CLASS(TqrCursor, TqrDataAccessStateComponent)
 public:
  explicit TqrCursor(TqrDataset* dataSet);
  void BeforeDestruction() override;
  TqrDataset* DataSet() const { return dataSet_; }
  TqrDatabase* Database() const { return database_; }
  void SetDatabase(TqrDatabase* database);
  // The dataset's session, watched so that its removal reaches the dataset.
  void WatchSession(TqrBaseSession* session);
  void CheckInactive() override;
  bool DependsOn(TqrComponent* component) const override {
    return component && component == static_cast<TqrComponent*>(database_);
  }
  void HandleNotification(TqrComponent* sender, uint8_t action, void* data) override;

 protected:
  void DoActivate() override;
  void DoStart() override;
  void DoStop() override;

 private:
  TqrDataset* dataSet_;
  TqrDatabase* database_ = nullptr;
  TqrBaseSession* session_ = nullptr;
};

// --- BLOB streams -----------------------------------------------------------

class TqrBaseBlobStream : public TStream {
  QR_CLASS(TqrBaseBlobStream, TStream)
 public:
  TqrBaseBlobStream(TField* field, TBlobStreamMode mode);
  ~TqrBaseBlobStream() override;
  TBlobStreamMode Mode;
  TField* Field;
  int32_t FieldNo;  // from 0
  TqrDataset* DataSet;

 private:
  friend class TqrDataset;
  TqrBaseBlobStream* prev_ = nullptr;
  TqrBaseBlobStream* next_ = nullptr;
};

// Reads and writes a BLOB through the dataset's engine cursor in chunks.
class TqrBlobStream : public TqrBaseBlobStream {
  QR_CLASS(TqrBlobStream, TqrBaseBlobStream)
 public:
  TqrBlobStream(TField* field, bool readOrg, TBlobStreamMode mode);
  ~TqrBlobStream() override;
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t newSize) override;
  void Truncate() { SetSize(Position); }

  uint8_t* Buffer = nullptr;
  bool Opened = false;
  bool Modified = false;
  bool ReadOrg = false;
  int64_t Position = 0;
  int32_t ChunkSize;

 private:
  // The retry rule: true when the BLOB number in Buffer changed (or the
  // record is gone, code then holds `qrErrRecordDeleted` (8708) or
  // `qrErrNoCurrentRecord` (8709)).
  bool RefreshBlobNumber(int32_t& code);
};

// Reads a BLOB that arrived with a block of records; no engine call.
class TqrBlockModeBlobStream : public TqrBaseBlobStream {
  QR_CLASS(TqrBlockModeBlobStream, TqrBaseBlobStream)
 public:
  TqrBlockModeBlobStream(TField* field, TBlobStreamMode mode);
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(length_); }
  void SetSize(int64_t) override;
  void Truncate();

 private:
  const uint8_t* data_ = nullptr;
  uint32_t length_ = 0;
  uint32_t position_ = 0;
};

// Collects a field's BLOB data in memory for a batch append.
class TqrBatchAppendBlobStream : public TqrBaseBlobStream {
  QR_CLASS(TqrBatchAppendBlobStream, TqrBaseBlobStream)
 public:
  TqrBatchAppendBlobStream(TField* field, TBlobStreamMode mode);
  ~TqrBatchAppendBlobStream() override;
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t newSize) override;
  void Truncate();

 private:
  TqrMemoryStream* data_;
};

// Memo text between the engine's storage (a code page or UTF-16) and the
// platform's ANSI text.  Owns the inner stream when it converts.
class TqrMemoBlobStream : public TStream {
  QR_CLASS(TqrMemoBlobStream, TStream)
 public:
  TqrMemoBlobStream(TField* field, qrOwned<TStream> inner, TBlobStreamMode mode);
  ~TqrMemoBlobStream() override;
  int32_t Read(void* buffer, int32_t count) override;
  int32_t Write(const void* buffer, int32_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override;
  void SetSize(int64_t newSize) override;
  void Truncate();

  bool IsWide = false;
  uint16_t CodePage = 0;
  bool Modified = false;

 private:
  TBlobStreamMode mode_;
  qrOwned<TStream> inner_;
  qrOwned<TqrMemoryStream> outer_;
  bool converting_ = false;
};

// Memo fields with code-page or UTF-16 storage.
class TqrMemoField : public TMemoField {
  QR_CLASS(TqrMemoField, TMemoField)
 public:
  using TMemoField::TMemoField;
  bool IsWide = false;
  uint16_t CodePage = 0;
  Variant AsVariant() const override;
  void SetAsVariant(const Variant& value) override;
};

// The read-only calculated field "_Key": the current record's key.
class TqrKeyAsVariantField : public TVariantField {
  QR_CLASS(TqrKeyAsVariantField, TVariantField)
 public:
  explicit TqrKeyAsVariantField(TComponent* owner = nullptr);
  Variant AsVariant() const override;
  void SetAsVariant(const Variant&) override {}
  std::string AsString() const override;
  void SetAsString(std::string_view) override {}
  // A variant's text: an array's elements joined by ", ".
  static std::string KeyText(const Variant& key);
};

// --- datasets -----------------------------------------------------------------

enum TqrFilterType : uint8_t { ftSimple, ftSqlWhere };
enum TLocateOption : uint8_t { loCaseInsensitive, loPartialKey };
using TLocateOptions = uint8_t;
constexpr TLocateOptions qrLocateOption(TLocateOption o) { return static_cast<TLocateOptions>(1u << o); }
using TFilterRecordEvent = std::function<void(TDataSet*, bool&)>;

class TqrDataset : public TDataSet, public IqrRuleCursor {
  QR_CLASS(TqrDataset, TDataSet)
 public:
  explicit TqrDataset(TComponent* owner = nullptr);
  void AfterConstruction() override;
  void BeforeDestruction() override;
  void SetName(std::string_view name) override;
  void Loaded() override;

  // --- properties ---
  TqrBaseSession* GetSession();
  void SetSession(TqrBaseSession* session);
  TqrDatabase* GetDatabase();
  virtual void SetDatabase(TqrDatabase* database);
  const std::string& AliasName() const { return aliasName_; }
  void SetAliasName(std::string_view value);
  int32_t Timeout() const { return timeout_; }
  void SetTimeout(int32_t value);
  int32_t GetEffectiveTimeout() const;
  TqrDataSetOptions Options() const { return options_; }
  void SetOptions(TqrDataSetOptions value);
  TqrRecordGetBatchExOptions BlockReadOptions = qrBatchOption(gboBlobs) | qrBatchOption(gboBookmarks);
  bool FlipOrder() const { return flipOrder_; }
  void SetFlipOrder(bool value);
  bool ActiveRuntime() const { return activeRuntime_; }
  void SetActiveRuntime(bool value);
  std::function<void(TqrDataset*, bool&)> OnServerFilterTimeout;
  std::string Version() const;
  TqrCursor* CursorComponent() const { return cursor_; }
  TqrAbstractCursor* EngineCursor() const { return engineCursor_; }
  bool NoRead() const { return noRead_; }

  // --- operations ---
  void SetActive(bool value) override;
  virtual void ResolveSessionAndDatabase();
  virtual void PostKeepLock();
  virtual void PostRecord(bool keepLock);
  virtual void PostAndKeepEditing();
  virtual void LockTable(TqrLockType lockType, bool acquire);
  virtual void CursorDeactivated();
  // The session component is going away: close, forget it and its database.
  void SessionRemoved();
  virtual void CheckCursorChangeable() { CheckInactive(); }
  void GotoCurrent(TqrDataset* other);
  void CopyRecords(TqrDataset* source, uint8_t blobCopyMode, bool flag, int32_t count);
  int64_t GetAutoIncValue();
  void SetAutoIncValue(int64_t value);
  void GetTableStreamList(TqrStrings& list);
  void ReadTableStream(std::string_view name, TStream* stream);
  void WriteTableStream(std::string_view name, TStream* stream);
  void CheckResult(int32_t code);
  void CheckFieldResult(const TField* field, int32_t code);
  void RestartBlockRead();
  void SetBlockReadSize(int32_t value) override;
  // Buffer used for field access in the current state; false when none.
  virtual bool GetActiveRecBuf(uint8_t*& buffer);
  virtual bool GetKeyRecBuf(uint8_t*&) { return false; }
  void GetBookmarkVariant(Variant& value);
  bool HasRecRevField() const { return hasRecRev_; }
  TqrFieldsDescriptor* EngineFields() const { return fields_; }
  int32_t OpenBlobStreamCount() const;
  // Bytes of one record buffer (engine record, bookmark, calculated fields, record info).
  int32_t RecordBufferSize() const { return recordSize_; }

  // --- filters, locate and lookup ---
  const std::string& Filter() const { return filterText_; }
  void SetFilter(std::string_view text);
  TqrFilterOptions FilterOptions() const { return filterOptions_; }
  void SetFilterOptions(TqrFilterOptions value);
  TqrFilterType FilterType() const { return filterType_; }
  void SetFilterType(TqrFilterType value);
  bool Filtered() const { return filtered_; }
  void SetFiltered(bool value);
  // Moves to the first record after a change of the filters.
  bool FilterResync = true;
  int32_t FilterTimeout() const { return filterTimeout_; }
  void SetFilterTimeout(int32_t ms);
  const TFilterRecordEvent& OnFilterRecord() const { return onFilterRecord_; }
  void SetOnFilterRecord(TFilterRecordEvent handler);
  virtual void ActivateFilters();
  virtual void DeactivateFilters();
  // KeyFields: names separated by ";", one value per field (a Null value
  // asks for a null field).
  bool Locate(std::string_view keyFields, const std::vector<Variant>& keyValues, TLocateOptions options);
  bool Locate(std::string_view keyFields, const Variant& keyValue, TLocateOptions options) {
    return Locate(keyFields, std::vector<Variant>{keyValue}, options);
  }
  // The ResultFields' values (names separated by ";") of the first matching
  // record, none when nothing matches; the dataset does not move.
  std::vector<Variant> Lookup(std::string_view keyFields, const std::vector<Variant>& keyValues,
                              std::string_view resultFields);

  // --- platform overridables ---
  void DataEvent(TDataEvent event, intptr_t info) override;
  bool GetFieldData(const TField* field, void* buffer) override;
  void SetFieldData(TField* field, const void* buffer) override;
  int32_t FieldBufferSize(const TField* field) const override;
  qrOwned<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode) override;
  void CloseBlob(TField* field) override;
  TBookmark GetBookmark() override;
  bool BookmarkValid(const TBookmark& bookmark) override;
  int32_t CompareBookmarks(const TBookmark& b1, const TBookmark& b2) override;
  int32_t GetRecordCount() override;
  int32_t GetRecNo() override;
  void SetRecNo(int32_t value) override;
  bool IsSequenced();
  bool GetCurrentRecord(uint8_t* buffer);

  // --- BLOB routines the streams use ---
  // False (and 0) for a null or 0 BLOB number.
  bool GetBlobNumber(const uint8_t* record, int32_t fieldNo, uint64_t& number) const;
  void SetBlobNumber(uint8_t* record, int32_t fieldNo, uint64_t number) const;
  void EnsureBlob(uint8_t* record, int32_t fieldNo, uint64_t& number);
  void TruncateBlob(uint8_t* record, int32_t fieldNo, int64_t length);
  // The BLOB block of the current batch entry: false when the field is null.
  bool GetBlockBlob(int32_t fieldNo, const uint8_t*& data, uint32_t& length);
  TqrMemoryStream* BatchAppendStream(int32_t fieldNo);
  uint8_t* TempRecord();
  bool PhaseAllowsReadOnlyWrite() const { return false; }
  // A stream on the engine BLOB itself, without the memo conversion.
  qrOwned<TStream> CreateEngineBlobStream(TField* field, TBlobStreamMode mode);
  // Positions the engine cursor on the active record and reads it fresh.
  int32_t ReadActiveRecord(uint8_t* record);
  // The platform's Post with PostKeepLock as its inner post.
  void PostKeepingLock();

  // IqrRuleCursor
  std::string GetRuleUserName() override;
  TDateTime GetRuleNow() override;

 protected:
  friend class TqrCursor;
  friend class TqrBaseBlobStream;
  virtual void OpenServerCursor() = 0;
  virtual void CloseServerCursor();
  virtual void CreateFieldMappers();
  virtual void FreeFieldMappers();
  virtual int32_t CalcBookmarkSize();
  virtual void CalcRecordLayout();
  virtual void BindEngineFields(bool binding);
  virtual void CollectBlobFields(bool collect);
  virtual void AllocKeyBuffers() {}
  virtual void FreeKeyBuffers() {}
  virtual void ApplyMasterRange() {}
  virtual void ResetLocateIndex() {}
  virtual void AdjustFieldDef(TDataSetFieldDef& def, TqrFieldDescriptor& engineField);
  virtual bool WriteOnlyFlag() const { return false; }
  // True when closing leaves the cursor component active (something the
  // dataset keeps on the database outlives the close).
  virtual bool KeepCursorOnClose() const { return false; }
  bool DoServerFilterTimeout();
  virtual bool LocateRecord(std::string_view keyFields, const std::vector<Variant>& keyValues,
                            TLocateOptions options, bool sync);
  // The simple expression of Locate: one equality per key field, joined with AND.
  std::vector<uint8_t> LocateExpression(const std::vector<TField*>& keys, const std::vector<Variant>& keyValues,
                                        TLocateOptions options);
  std::vector<TField*> KeyFieldList(std::string_view names) const;
  // The record layout again after the cursor changed its index (bookmarks
  // take the new index's size); no record buffer may be out.
  void RelayoutForIndex();
  // The filters of a freshly opened engine cursor.
  void OpenFilters();
  // Raises what OnFilterRecord raised during the last engine call.
  void RaiseFilterError();

  void OpenCursor(bool infoQuery) override;
  void CloseCursor() override;
  void InternalOpen() override;
  void InternalClose() override;
  bool IsCursorOpen() const override { return engineCursor_ != nullptr; }
  void InternalInitFieldDefs() override;
  void CreateFields() override;
  TField* NewField(const TDataSetFieldDef& def) override;
  uint8_t* AllocRecordBuffer() override;
  void FreeRecordBuffer(uint8_t*& buffer) override;
  TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalInitRecord(uint8_t* buffer) override;
  void InternalSetToRecord(uint8_t* buffer) override;
  void InternalGotoBookmark(const uint8_t* bookmark) override;
  void GetBookmarkData(const uint8_t* buffer, uint8_t* data) override;
  void SetBookmarkData(uint8_t* buffer, const uint8_t* data) override;
  int32_t BookmarkSize() const override { return bookmarkSize_; }
  TBookmarkFlag GetBookmarkFlag(const uint8_t* buffer) override;
  void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) override;
  void InternalEdit() override;
  void InternalPost() override { PostRecord(keepLockOnPost_); }
  void InternalCancel() override;
  void InternalDelete() override;
  void InternalAddRecord(uint8_t* buffer, bool append) override;
  bool GetCanModify() override { return false; }
  void ClearCalcFields(uint8_t* buffer) override;
  void BlockReadNext() override;
  bool FindRecord(bool restart, bool goForward) override;
  void DoAfterOpen() override;
  void DoBeforeCancel() override;
  void DoBeforeClose() override;
  void DoBeforeDelete() override;
  void DoBeforeEdit() override;
  void DoBeforeInsert() override;
  void DoBeforePost() override;
  void DoBeforeRefresh() override;
  void DoBeforeScroll() override;
  void DoAfterScroll() override;

  // Opening state a descendant fills in OpenServerCursor.
  TqrAbstractCursor* engineCursor_ = nullptr;
  TqrDataDictionary* dictionary_ = nullptr;
  TqrBaseTableDescriptor* tableDescriptor_ = nullptr;
  TqrFieldsDescriptor* fields_ = nullptr;
  bool hasRecRev_ = false;
  bool noRead_ = false;
  // The record a running filter callback sees (field access in filter state).
  uint8_t* filterRecordBuffer_ = nullptr;

 private:
  struct FieldMap {
    const TqrBaseVclFieldMapper* Mapper = nullptr;
    std::unique_ptr<TqrBaseVclFieldMapper> Owned;
    TqrFieldConverter Read, Write;
    int32_t Offset = 0;
  };
  void CheckNoBlobStreams();
  void BindAliasDatabase();
  int32_t ReadStep(bool forward, uint8_t* buffer);
  const FieldMap* MapOf(const TField* field) const;
  void ClearBatch();
  void FreeOldRecord();

  TqrCursor* cursor_ = nullptr;
  TqrBaseSession* session_ = nullptr;
  std::string aliasName_;
  int32_t timeout_ = -1;
  TqrDataSetOptions options_ = 0;
  bool flipOrder_ = false;
  bool activeRuntime_ = false;
  void CreateExpressionFilter(TqrFilterType type, const std::string& text, TqrFilterOptions options);
  void CreateCallbackFilter();
  void FilterChanged(TqrFilterType type, const std::string& text, TqrFilterOptions options);
  static bool FilterCallback(intptr_t data, const uint8_t* record);
  bool closingFromDataset_ = false;
  bool closingFromCursor_ = false;
  bool keepLockOnPost_ = false;
  std::vector<FieldMap> maps_;  // index = engine field number (1-based), 0 unused
  qrOwned<TqrDefaultValueHandler> defaults_;
  qrOwned<TqrValidationsHandler> validations_;
  std::vector<TBlobField*> blobFields_;
  // Record buffers: fixed-size blocks of recordSize_ bytes.
  int32_t recordLength_ = 0, bookmarkSize_ = 0, bookmarkOffset_ = 0, calcOffset_ = 0, infoOffset_ = 0,
          recordSize_ = 0;
  std::vector<std::unique_ptr<uint8_t[]>> pool_;
  std::vector<uint8_t*> freeBuffers_;
  int32_t buffersOut_ = 0;
  std::vector<uint8_t> oldRecord_;
  bool haveOldRecord_ = false;
  std::vector<uint8_t> tempRecord_;
  TqrBaseBlobStream* streamsHead_ = nullptr;
  TqrBaseBlobStream* streamsTail_ = nullptr;
  std::vector<qrOwned<TqrMemoryStream>> appendStreams_;
  // Block reads.
  int32_t requestedBlockReadSize_ = 0;
  qrOwned<TqrMemoryStream> batch_;
  uint32_t batchCount_ = 0;
  uint32_t batchIndex_ = 0;
  size_t batchEntry_ = 0;  // offset of the current entry's size word
  bool batchEnd_ = false;
  // Filters.
  std::string filterText_;
  TqrFilterOptions filterOptions_ = 0;
  TqrFilterType filterType_ = ftSimple;
  bool filtered_ = false;
  int32_t filterTimeout_ = 500;
  TFilterRecordEvent onFilterRecord_;
  TqrFilterHandle exprFilter_ = 0, callbackFilter_ = 0;
  std::exception_ptr filterError_;  // raised by OnFilterRecord while the engine called it
};

class TqrIndexDataSet;

// The detail side of a master/detail link: tells its dataset when the
// master's record or activity changes.
class TMasterDataLink : public TDataLink {
 public:
  explicit TMasterDataLink(TqrIndexDataSet* owner) : owner_(owner) {}
  const std::string& FieldNames() const { return fieldNames_; }
  void SetFieldNames(std::string_view names);
  // The master's fields named by FieldNames, in order (empty while inactive).
  const std::vector<TField*>& Fields() const { return fields_; }

 protected:
  void ActiveChanged() override;
  void RecordChanged(TField* field) override;
  void CheckBrowseMode() override;

 private:
  TqrIndexDataSet* owner_;
  std::string fieldNames_;
  std::vector<TField*> fields_;
};

// The dataset over the cursor's current index: index selection, the key
// buffers and key searches, ranges, master/detail, index-assisted Locate.
// Key buffers (one per TqrKeyIndex), each 10 header bytes then the key:
//   [Modified:1 | Exclusive:1 | FieldCount:4 | PartialLength:4 | record or raw key]
// The record part is an engine record whose key fields hold the values; a
// key-only index (token or reference-number key) keeps the raw key there.
class TqrIndexDataSet : public TqrDataset {
  QR_CLASS(TqrIndexDataSet, TqrDataset)
 public:
  explicit TqrIndexDataSet(TComponent* owner = nullptr);
  ~TqrIndexDataSet() override;
  void BeforeDestruction() override;

  enum TqrKeyIndex : uint8_t { kiLookup, kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd, kiSave };
  static constexpr int32_t kKeyHeaderSize = 10;

  // One index definition as the table's dictionary gives it, or as
  // CreateTable takes it.
  struct IndexDef {
    std::string Name;
    std::vector<std::string> Fields;
    bool Primary = false, Unique = false, CaseInsensitive = false, Descending = false;
    // Text key fields that ignore case, and descending key fields.
    std::vector<std::string> CaseInsFields, DescFields;
  };

  const std::string& IndexName() const { return indexName_; }
  // An open dataset stays on its record when the engine can keep it; a
  // range in force is dropped.
  void SetIndexName(std::string_view name);
  // The first index whose key fields are exactly these (names separated by ";").
  void SetIndexFieldNames(std::string_view names);
  // The definitions as last set or read (UpdateIndexDefs reads the table's).
  std::vector<IndexDef>& IndexDefs() { return indexDefs_; }
  // Rebuilds IndexDefs from the table; a closed table is opened for it briefly.
  void UpdateIndexDefs();
  void GetIndexNames(std::vector<std::string>& names);
  // The Index-th key field of the current index (from 0).
  TField* GetIndexField(int32_t index);
  int32_t IndexFieldCount() const { return static_cast<int32_t>(keyFieldNos_.size()); }
  bool KeyOnlyIndex() const { return keyKind_ != KeyKind::Fields; }

  // Key editing: the lookup buffer (SetKey clears it, EditKey keeps it), the
  // range bounds; field assignments write the key until Post or Cancel.
  void SetKey();
  void EditKey();
  void SetRangeStart();
  void SetRangeEnd();
  void EditRangeStart();
  void EditRangeEnd();
  // The edited key buffer's Exclusive flag and field count (set-key state).
  bool KeyExclusive() const;
  void SetKeyExclusive(bool value);
  int32_t KeyFieldCount() const;
  void SetKeyFieldCount(int32_t value);
  bool GotoKey();
  void GotoNearest();
  // Key values for the current index's first key fields, one per field.
  bool FindKey(const std::vector<Variant>& values);
  void FindNearest(const std::vector<Variant>& values, bool exclusive = false);
  void ApplyRange();
  void CancelRange();
  // The range from StartValues to EndValues (each bound inclusive).
  void SetRange(const std::vector<Variant>& startValues, const std::vector<Variant>& endValues);
  // Options bit 0: exclusive, bit 1: partial (the last text field's value as a prefix).
  virtual void SetKeyFields(TqrKeyIndex keyIndex, const std::vector<Variant>& values, uint8_t options,
                            const std::vector<Variant>& moreValues = {});
  bool GetKeyRecBuf(uint8_t*& buffer) override;
  // True while a range is in force.
  bool RangeActive() const;
  // The engine searches issued for ranges (RangeSet and RangeReset).
  int32_t RangeCalls() const { return rangeCalls_; }

  // Master/detail: the detail shows the records whose leading key fields
  // equal the master's MasterFields.
  TDataSource* MasterSource() const { return masterLink_.DataSource(); }
  void SetMasterSource(TDataSource* source);
  const std::string& MasterFields() const { return masterLink_.FieldNames(); }
  void SetMasterFields(std::string_view names);

  void Post() override;
  void Cancel() override;
  void SetFieldData(TField* field, const void* buffer) override;

  // Provider support: what a data provider reads to resolve updates and
  // order rows, and how it hands over the parameters of a request.
  struct TqrParam {
    std::string Name;  // empty: goes by position to the key fields
    Variant Value;
  };
  using TqrParams = std::vector<TqrParam>;
  std::vector<IndexDef> PSGetIndexDefs();
  std::optional<IndexDef> PSGetDefaultOrder();
  // Key field names joined with ";", empty when no unique index fits.
  std::string PSGetKeyFields();
  // Parameters become a range on both bounds; none cancel the range.
  void PSSetParams(const TqrParams& params);
  virtual void PSReset() {}

 protected:
  friend class TMasterDataLink;
  // Called by the table dataset once its cursor is open: the chosen index.
  void SwitchToChosenIndex();
  int32_t CalcBookmarkSize() override;
  void AllocKeyBuffers() override;
  void FreeKeyBuffers() override;
  void ApplyMasterRange() override;
  void ResetLocateIndex() override;
  void CloseServerCursor() override;
  bool LocateRecord(std::string_view keyFields, const std::vector<Variant>& keyValues, TLocateOptions options,
                    bool sync) override;
  void DoOnNewRecord() override;
  // False when nothing was reset.
  virtual bool ResetRange();
  void MasterChanged();
  void MasterDisabled();

 private:
  enum class KeyKind : uint8_t { Fields, Token, RefNr };
  using KeyBuffer = std::vector<uint8_t>;
  static bool Modified(const KeyBuffer& k) { return k[0] != 0; }
  static int32_t HeaderInt(const KeyBuffer& k, size_t at);
  static void SetHeaderInt(KeyBuffer& k, size_t at, int32_t value);
  void InitKeyBuffer(KeyBuffer& k);
  void EditKeyBuffer(TqrKeyIndex keyIndex, bool clear);
  // Fields to compare, less one when the last compares partially.
  int32_t KeyCount(const KeyBuffer& k) const;
  // The engine's range from the range buffers; false when nothing changed.
  bool SetCursorRange();
  bool IsIndexFieldNo(int32_t fieldNo) const;
  void BuildTokenKey(KeyBuffer& k, const std::vector<const Variant*>& values, uint8_t options);
  void BuildRefNrKey(KeyBuffer& k, const std::vector<const Variant*>& values);
  // Whether index number Index starts with these fields, case handled as asked.
  bool IndexLeadsWith(int32_t index, const std::vector<TField*>& keys, bool caseInsensitive) const;
  void SetLinkRanges(const std::vector<TField*>& masterFields);

  std::string indexName_;
  std::vector<IndexDef> indexDefs_;
  // The current index: engine field numbers (from 1) of its key fields and
  // whether each ignores case; the key kind and length.
  std::vector<int32_t> keyFieldNos_;
  std::vector<bool> keyCaseIns_;
  KeyKind keyKind_ = KeyKind::Fields;
  int32_t keyLength_ = 0;
  int32_t currentIndex_ = -1;
  KeyBuffer keyBuffers_[6];
  int32_t editing_ = -1;  // the key buffer being edited, -1 outside set-key
  int32_t rangeCalls_ = 0;
  // The locate cache: the duplicate cursor on the index a Locate used.
  std::string locateFields_;
  bool locateCaseIns_ = false;
  TqrAbstractCursor* locateCursor_ = nullptr;
  TMasterDataLink masterLink_;
};

class TqrTable : public TqrIndexDataSet {
  QR_CLASS(TqrTable, TqrIndexDataSet)
 public:
  using TqrIndexDataSet::TqrIndexDataSet;

  const std::string& TableName() const { return tableName_; }
  virtual void SetTableName(std::string_view value);
  const std::string& Password() const { return password_; }
  virtual void SetPassword(std::string_view value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  bool WriteOnly() const { return writeOnly_; }
  void SetWriteOnly(bool value);

  // Kind goes to the engine unchanged (0: the engine chooses); NoIndices
  // makes a table without any index.
  void CreateTable(uint8_t kind = 0, bool noIndices = false);
  void DeleteTable();
  void EmptyTable();
  // The engine's pack task; the caller follows and frees it.
  TqrAbstractTaskInfo* PackTable();
  bool Exists();
  // Called with the dictionary of a table about to be created.
  std::function<void(TqrDataset*, TqrDataDictionary*)> OnCreateTable;

 protected:
  void OpenServerCursor() override;
  bool GetCanModify() override;
  bool WriteOnlyFlag() const override { return writeOnly_; }

 private:
  // Activates the cursor component for a table operation and restores its
  // previous state afterwards, also on error.
  template <class F>
  void WithActiveCursor(F&& work);
  void AddIndexDefinitions(TqrDataDictionary& dict);
  std::string tableName_, password_;
  bool readOnly_ = false, exclusive_ = false, writeOnly_ = false;
};

}  // namespace qr
