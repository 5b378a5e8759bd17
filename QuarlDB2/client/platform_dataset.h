// The platform's dataset framework, as far as the client datasets and the
// payroll use it: the dataset with its states, record buffer window,
// navigation, editing state machine, bookmarks and events; fields by
// platform type; field definitions; data links and the data source.
//
// A descendant supplies the record source through the overridables
// (InternalOpen, GetRecord, GetFieldData, SetFieldData, InternalPost, ...).
// Owns: the record buffers (allocated through AllocRecordBuffer, freed
// through FreeRecordBuffer), the fields it made (default fields) and the
// field definitions.
// Invariants:
//   1. buffers_ holds BufferCount + 1 buffers while open: the window of
//      BufferCount records and one spare at the end, which GetRecord fills
//      before the window moves; recordCount_ of the window are valid;
//   2. activeRecord_ < recordCount_ unless recordCount_ is 0;
//   3. currentRecord_ is the window slot the record source stands on, -1
//      when unknown (the next positioning goes through the slot's bookmark);
//   4. buffers are allocated only between InternalOpen and InternalClose, so
//      a descendant may lay them out once per open.
#pragma once

#include "client/field_mappers.h"
#include "client/platform_fields.h"
#include "foundation/component_base.h"
#include "foundation/platform_exceptions.h"
#include "foundation/qrllMemoryManager.h"
#include "foundation/stream.h"
#include "foundation/variant.h"
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qr {

// The platform's database error.
class EDatabaseError : public Exception {
  QR_CLASS(EDatabaseError, Exception)
 public:
  using Exception::Exception;
};

class TDataSet;
class TDataSource;

enum TDataSetState : uint8_t {
  dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter, dsNewValue, dsOldValue, dsCurValue,
  dsBlockRead, dsInternalCalc, dsOpening
};
enum TGetMode : uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : uint8_t { grOK, grBOF, grEOF, grError };
enum TResyncMode : uint8_t { rmExact = 1, rmCenter = 2 };
using TResyncModes = uint8_t;
enum TBookmarkFlag : uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };
enum TDataAction : uint8_t { daFail, daAbort, daRetry };
enum TFieldKind : uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc };
enum TBlobStreamMode : uint8_t { bmRead, bmWrite, bmReadWrite };
enum TDataEvent : uint8_t {
  deFieldChange, deRecordChange, deDataSetChange, deDataSetScroll, deLayoutChange, deUpdateRecord, deUpdateState,
  deCheckBrowseMode, dePropertyChange, deFieldListChange, deFocusControl
};
// A bookmark: the record source's bytes; empty is the null bookmark.
using TBookmark = std::vector<uint8_t>;

// "DSState" names as the tools print them: browse, edit, ...
std::string_view qrDataSetStateName(TDataSetState state);

// A field of a dataset.  Data fields (FieldNo above 0) read and write the
// dataset's record through GetFieldData/SetFieldData in the platform buffer
// form of their DataType; calculated fields live in the calculated area.
class TField : public TComponent {
  QR_CLASS(TField, TComponent)
 public:
  explicit TField(TComponent* owner = nullptr) : TComponent(owner) {}

  std::string FieldName;
  TComponent* DataSet = nullptr;
  TFieldType DataType = ftUnknown;
  int32_t Size = 0;
  int32_t Precision = 0;
  int32_t FieldNo = 0;  // engine field number from 1; 0 or below for calculated fields
  TFieldKind FieldKind = fkData;
  bool Required = false;
  bool ReadOnly = false;
  bool Transliterate = true;
  std::string DisplayLabel;
  int32_t Offset = 0;  // calculated fields: offset of the flag byte in the calculated area
  // Raised from Validate before a value is stored; may raise to refuse it.
  std::function<void(TField*)> OnValidate;
  std::function<void(TField*)> OnChange;

  // Fields of nested datasets are not modelled: the full name is the name.
  const std::string& FullName() const { return FieldName; }
  const std::string& DisplayName() const { return DisplayLabel.empty() ? FieldName : DisplayLabel; }
  TDataSet* GetDataSet() const;
  bool Calculated() const { return FieldKind == fkCalculated || FieldKind == fkLookup; }
  // Bytes of the platform buffer of this field's value.
  virtual int32_t DataSize() const;
  virtual bool IsBlob() const { return false; }

  // False (field null) when the dataset has no value for it.
  bool GetData(void* buffer) const;
  // Null buffer: the field becomes null.
  void SetData(const void* buffer);
  bool IsNull() const;
  void Clear() { SetData(nullptr); }
  // The platform's validation: OnValidate, then nothing else.
  void Validate(const void* buffer);
  // Called by the dataset after a value was stored.
  void Change();

  virtual Variant AsVariant() const;
  virtual void SetAsVariant(const Variant& value);
  virtual std::string AsString() const;
  virtual void SetAsString(std::string_view value);
  int64_t AsInteger() const;
  void SetAsInteger(int64_t value) { SetAsVariant(Variant(value)); }
  double AsFloat() const;
  void SetAsFloat(double value) { SetAsVariant(Variant(value)); }
  bool AsBoolean() const;
  void SetAsBoolean(bool value) { SetAsVariant(Variant(value)); }
};

// BLOB, memo and graphic fields: the value is read and written through the
// dataset's BLOB stream.  Modified is set when a stream wrote to it.
class TBlobField : public TField {
  QR_CLASS(TBlobField, TField)
 public:
  using TField::TField;
  bool Modified = false;
  bool IsBlob() const override { return true; }
  int32_t DataSize() const override { return 0; }
  virtual bool IsMemo() const { return DataType == ftMemo || DataType == ftFmtMemo || DataType == ftWideMemo; }
  int64_t BlobSize() const;
  Variant AsVariant() const override;
  void SetAsVariant(const Variant& value) override;
  std::string AsString() const override;
  void SetAsString(std::string_view value) override;
};

class TMemoField : public TBlobField {
  QR_CLASS(TMemoField, TBlobField)
 public:
  using TBlobField::TBlobField;
  bool IsMemo() const override { return true; }
};

// A field whose value is a Variant (the platform's variant field).
class TVariantField : public TField {
  QR_CLASS(TVariantField, TField)
 public:
  using TField::TField;
  int32_t DataSize() const override { return 0; }
};

// A field definition as the dataset makes it from the record source.
struct TDataSetFieldDef : TFieldDef {
  int32_t FieldNo = 0;
  bool InternalCalcField = false;
};

class TFieldDefs {
 public:
  void Clear() { items_.clear(); }
  TDataSetFieldDef& Add(TDataSetFieldDef def) { return items_.emplace_back(std::move(def)); }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  TDataSetFieldDef& operator[](int32_t i) { return items_[static_cast<size_t>(i)]; }
  const TDataSetFieldDef& operator[](int32_t i) const { return items_[static_cast<size_t>(i)]; }
  // Case-insensitive; null when absent.
  const TDataSetFieldDef* Find(std::string_view name) const;
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<TDataSetFieldDef> items_;
};

// A link between a data source and a consumer (a control, a detail dataset).
class TDataLink {
 public:
  virtual ~TDataLink();
  TDataSource* DataSource() const { return source_; }
  void SetDataSource(TDataSource* source);
  TDataSet* DataSet() const;
  bool Active() const;
  // How many records of the dataset's window this link shows.
  int32_t BufferCount() const { return bufferCount_; }
  void SetBufferCount(int32_t value);
  int32_t ActiveRecord() const;

 protected:
  friend class TDataSource;
  friend class TDataSet;
  virtual void ActiveChanged() {}
  virtual void EditingChanged() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(int32_t) { DataSetChanged(); }
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField*) {}
  virtual void UpdateData() {}
  virtual void CheckBrowseMode() {}
  virtual void FocusControl(TField*) {}

 private:
  void DataEvent(TDataEvent event, intptr_t info);
  TDataSource* source_ = nullptr;
  int32_t bufferCount_ = 1;
  bool editing_ = false;
};

class TDataSource : public TComponent {
  QR_CLASS(TDataSource, TComponent)
 public:
  explicit TDataSource(TComponent* owner = nullptr) : TComponent(owner) {}
  void BeforeDestruction() override;
  TDataSet* DataSet() const { return dataSet_; }
  void SetDataSet(TDataSet* dataSet);
  bool Enabled = true;
  // Enabled, telling the links (a disabled source shows them an inactive dataset).
  void SetEnabled(bool value);
  bool AutoEdit = true;
  TDataSetState State() const;
  std::function<void(TDataSource*)> OnStateChange;
  std::function<void(TDataSource*, TField*)> OnDataChange;
  std::function<void(TDataSource*)> OnUpdateData;

 private:
  friend class TDataLink;
  friend class TDataSet;
  void DataEvent(TDataEvent event, intptr_t info);
  TDataSet* dataSet_ = nullptr;
  std::vector<TDataLink*> links_;
  TDataSetState lastState_ = dsInactive;
};

using TDataSetNotifyEvent = std::function<void(TDataSet*)>;
using TDataSetErrorEvent = std::function<void(TDataSet*, EDatabaseError&, TDataAction&)>;

class TDataSet : public TComponent {
  QR_CLASS(TDataSet, TComponent)
 public:
  explicit TDataSet(TComponent* owner = nullptr);
  void BeforeDestruction() override;

  // --- state and activity ---
  TDataSetState State() const { return state_; }
  bool Active() const { return state_ != dsInactive && state_ != dsOpening; }
  virtual void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const { return Active() && recordCount_ == 0 && (bof_ && eof_); }
  bool Modified() const { return modified_; }
  bool IsUniDirectional() const { return uniDirectional_; }
  bool AutoCalcFields = true;

  // --- navigation ---
  void First();
  void Last();
  void Next();
  void Prior();
  int32_t MoveBy(int32_t distance);
  void Resync(TResyncModes mode);
  void Refresh();
  virtual int32_t GetRecordCount();
  virtual int32_t GetRecNo() { return -1; }
  virtual void SetRecNo(int32_t) {}
  bool FindFirst() { return FindRecord(true, true); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  bool FindLast() { return FindRecord(true, false); }
  int32_t BlockReadSize() const { return blockReadSize_; }
  virtual void SetBlockReadSize(int32_t value);

  // --- editing ---
  void Edit();
  void Insert();
  void Append();
  virtual void Post();
  virtual void Cancel();
  void Delete();
  void CheckBrowseMode();
  void UpdateRecord();
  bool CanModify() { return GetCanModify(); }

  // --- bookmarks ---
  virtual TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& bookmark);
  virtual bool BookmarkValid(const TBookmark&) { return false; }
  virtual int32_t CompareBookmarks(const TBookmark&, const TBookmark&) { return 0; }

  // --- fields ---
  TFieldDefs FieldDefs;
  int32_t FieldCount() const { return static_cast<int32_t>(fields_.size()); }
  TField* Fields(int32_t i) const { return fields_[static_cast<size_t>(i)]; }
  TField* FindField(std::string_view name) const;
  TField* FieldByName(std::string_view name) const;
  // Adds a field made by the caller (persistent or calculated); the dataset
  // owns it when it has no owner.
  void AddField(TField* field);
  bool DefaultFields() const { return defaultFields_; }
  virtual qrOwned<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode);
  virtual void CloseBlob(TField*) {}
  virtual bool GetFieldData(const TField* field, void* buffer) = 0;
  // Bytes a value of the field takes in platform form (at least DataSize).
  virtual int32_t FieldBufferSize(const TField* field) const;
  virtual void SetFieldData(TField* field, const void* buffer) = 0;
  // The window's buffer of the active record (null while closed).
  uint8_t* ActiveBuffer() const;
  int32_t CalcFieldsSize() const { return calcFieldsSize_; }

  // --- events ---
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert, BeforeEdit,
      AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete, AfterDelete, BeforeScroll,
      AfterScroll, BeforeRefresh, AfterRefresh, OnNewRecord, OnCalcFields;
  TDataSetErrorEvent OnPostError, OnEditError, OnDeleteError;

  // Sends the event to the data sources (and handles the dataset's own part).
  virtual void DataEvent(TDataEvent event, intptr_t info);
  void CheckActive() const;
  void CheckInactive() const;
  [[noreturn]] void DatabaseError(std::string_view message) const;
  void CursorPosChanged() { currentRecord_ = -1; }

 protected:
  friend class TDataLink;
  friend class TDataSource;
  // --- overridables ---
  virtual void OpenCursor(bool infoQuery);
  virtual void CloseCursor();
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual bool IsCursorOpen() const = 0;
  virtual void InternalInitFieldDefs() = 0;
  virtual void CreateFields();
  virtual TField* NewField(const TDataSetFieldDef& def);
  virtual uint8_t* AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(uint8_t*& buffer) = 0;
  virtual TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalInitRecord(uint8_t* buffer) = 0;
  virtual void InternalSetToRecord(uint8_t* buffer) = 0;
  virtual void InternalGotoBookmark(const uint8_t* bookmark) = 0;
  virtual void GetBookmarkData(const uint8_t* buffer, uint8_t* data) = 0;
  virtual void SetBookmarkData(uint8_t* buffer, const uint8_t* data) = 0;
  virtual int32_t BookmarkSize() const = 0;
  virtual TBookmarkFlag GetBookmarkFlag(const uint8_t* buffer) = 0;
  virtual void SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) = 0;
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalPost() {}
  virtual void InternalCancel() {}
  virtual void InternalDelete() {}
  virtual void InternalAddRecord(uint8_t* buffer, bool append) = 0;
  virtual void InternalRefresh() {}
  virtual bool GetCanModify() { return true; }
  virtual void ClearCalcFields(uint8_t*) {}
  virtual void InitRecord(uint8_t* buffer);
  virtual void BlockReadNext() { MoveBy(1); }
  virtual bool FindRecord(bool, bool) { return false; }
  virtual void DoAfterOpen() { Fire(AfterOpen); }
  virtual void DoBeforeCancel() { Fire(BeforeCancel); }
  virtual void DoBeforeClose() { Fire(BeforeClose); }
  virtual void DoBeforeDelete() { Fire(BeforeDelete); }
  virtual void DoBeforeEdit() { Fire(BeforeEdit); }
  virtual void DoBeforeInsert() { Fire(BeforeInsert); }
  virtual void DoBeforePost() { Fire(BeforePost); }
  virtual void DoBeforeRefresh() { Fire(BeforeRefresh); }
  virtual void DoBeforeScroll() { Fire(BeforeScroll); }
  virtual void DoAfterScroll() { Fire(AfterScroll); }
  virtual void DoOnNewRecord() { Fire(OnNewRecord); }
  virtual void DoOnCalcFields() { Fire(OnCalcFields); }
  virtual void SetState(TDataSetState value);

  // --- helpers for descendants ---
  void Fire(const TDataSetNotifyEvent& event) {
    if (event) event(this);
  }
  // The platform's operation loop: an EDatabaseError goes to the error
  // event, which may fail (raise), abort (silent abort) or retry.
  void CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& errorEvent);
  void CheckBiDirectional() const;
  void SetUniDirectional(bool value) { uniDirectional_ = value; }
  void GetCalcFields(uint8_t* buffer);
  // A temporary state without events (filter and calculation states); the
  // caller restores the state it was given back.
  TDataSetState SetTempState(TDataSetState value) {
    const TDataSetState old = state_;
    state_ = value;
    return old;
  }
  void RestoreState(TDataSetState value) { state_ = value; }
  void SetModified(bool value) { modified_ = value; }
  // Computes the calculated fields of buffer and runs read with the fields
  // reading from it (calculation state); the state comes back also on error.
  void ReadCalculated(uint8_t* buffer, const std::function<void()>& read);
  void ClearBuffers();
  void ActivateBuffers();
  void UpdateCursorPos();
  void BindFields(bool binding);
  void DestroyFields();
  void SetBofEof(bool bof, bool eof) {
    bof_ = bof;
    eof_ = eof;
  }
  bool GetNextRecord();
  bool GetPriorRecord();
  int32_t GetNextRecords();
  int32_t GetPriorRecords();
  void SetCurrentRecord(int32_t index);
  uint8_t* Buffer(int32_t i) const { return buffers_[static_cast<size_t>(i)]; }
  uint8_t* TempBuffer() const { return buffers_.empty() ? nullptr : buffers_.back(); }
  int32_t RecordCountInWindow() const { return recordCount_; }
  int32_t ActiveRecordIndex() const { return activeRecord_; }
  uint8_t* CalcBuffer() const { return calcBuffer_; }
  bool Scrolling() const { return scrolling_; }
  void SetScrolling(bool value) { scrolling_ = value; }
  // Called by the framework when the window's buffers were made or freed.
  void SetBufListSize(int32_t count);
  // Frees the window's buffers, runs relayout (the record layout may change
  // meanwhile) and allocates them again; the window is empty afterwards.
  void RebuildBuffers(const std::function<void()>& relayout);
  void UpdateBufferCount();
  std::vector<TField*>& FieldList() { return fields_; }

 private:
  void MoveBuffer(int32_t from, int32_t to);
  void BeginInsertAppend();
  void EndInsertAppend();
  void CalculateFieldsLayout();

  TDataSetState state_ = dsInactive;
  bool bof_ = true, eof_ = true, modified_ = false, uniDirectional_ = false, defaultFields_ = true;
  bool scrolling_ = false;
  int32_t blockReadSize_ = 0;
  int32_t bufferCount_ = 0;
  int32_t recordCount_ = 0;
  int32_t activeRecord_ = 0;
  int32_t currentRecord_ = -1;
  int32_t calcFieldsSize_ = 0;
  uint8_t* calcBuffer_ = nullptr;
  std::vector<uint8_t*> buffers_;
  std::vector<TField*> fields_;
  std::vector<qrOwned<TField>> ownedFields_;
  std::vector<TField*> defaultFieldList_;
  std::vector<TDataSource*> sources_;
};

}  // namespace qr
