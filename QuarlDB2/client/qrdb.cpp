// The client datasets: cursor component, dataset core, editing and posting,
// block reads and the table dataset's cursor opening.  The BLOB streams
// and the two field classes are in qrdb_streams.cpp.
#include "client/qrdb.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/qrsdBookmarkHandling.h"
#include "foundation/consistency_check.h"
#include "foundation/format.h"
#include "foundation/little_endian.h"
#include "foundation/qrllErrors.h"
#include "foundation/qrsdConst.h"
#include "foundation/qrsdTypes.h"
#include <algorithm>
#include <cstring>

namespace qr {

int32_t qrBlobChunkSize = 524288;

namespace {

constexpr const char* kModule = "qrdb";
constexpr const char* kBlobStreamsOpen = "All BLOB streams must be freed before executing this operation";
constexpr const char* kNotEditingMode = "DataSet not in editing mode";
constexpr const char* kNoActiveBuffer = "Could not retrieve the active buffer";
constexpr const char* kEditingMode = "DataSet in editing mode";
constexpr const char* kNoDatabase = "DataSet cannot open its database";
constexpr const char* kRecRevRequired = "A RecRev field is required for optimistic locking";
constexpr const char* kFieldRequired = "Field '%s' must have a value";
constexpr const char* kEngineBuildLabel = "QuarlDB2";
constexpr size_t kInfoSize = 5;

bool IsEngineBlobType(TqrFieldType t) { return qrFieldCategory(t) == TqrFieldCategory::Blob; }

}  // namespace

// ---------------------------------------------------------------------------
// Cursor component

TqrCursor::TqrCursor(TqrDataset* dataSet) : TqrDataAccessStateComponent(dataSet), dataSet_(dataSet) {}

void TqrCursor::BeforeDestruction() {
  if (database_) UnlinkFrom(database_);
  database_ = nullptr;
  WatchSession(nullptr);
  TqrDataAccessStateComponent::BeforeDestruction();
}

void TqrCursor::SetDatabase(TqrDatabase* database) {
  if (database == database_) return;
  CheckInactive();
  if (database_) UnlinkFrom(database_);
  database_ = database;
  if (database_) LinkTo(database_);
}

void TqrCursor::WatchSession(TqrBaseSession* session) {
  if (session == session_) return;
  if (session_) UnlinkFrom(session_);
  session_ = session;
  if (session_) LinkTo(session_);
}

void TqrCursor::CheckInactive() {
  if (dataSet_) dataSet_->CheckCursorChangeable();
  TqrDataAccessStateComponent::CheckInactive();
}

void TqrCursor::HandleNotification(TqrComponent* sender, uint8_t action, void* data) {
  if (action == qrnaDestroying && sender && sender == static_cast<TqrComponent*>(database_)) {
    try {
      SetActive(false);
    } catch (...) {
      // The database is going away either way; the dataset is closed.
    }
    database_ = nullptr;
  }
  if (action == qrnaDestroying && sender && sender == static_cast<TqrComponent*>(session_)) {
    session_ = nullptr;
    if (dataSet_) dataSet_->SessionRemoved();
  }
  TqrDataAccessStateComponent::HandleNotification(sender, action, data);
}

void TqrCursor::DoActivate() {
  if (dataSet_) {
    dataSet_->ResolveSessionAndDatabase();
    dataSet_->BindAliasDatabase();
    if (!database_) throw EqrDatabaseError::CreateRes(dataSet_, kNoDatabase);
  }
  TqrDataAccessStateComponent::DoActivate();
}

void TqrCursor::DoStart() {
  TqrDataAccessStateComponent::DoStart();
  if (database_ && database_->State() != qrcsStarted) database_->SetActive(true);
  if (dataSet_ && dataSet_->engineCursor_)
    dataSet_->engineCursor_->SetTimeout(static_cast<uint32_t>(dataSet_->GetEffectiveTimeout()));
}

void TqrCursor::DoStop() {
  TqrDataAccessStateComponent::DoStop();
  if (dataSet_) dataSet_->CursorDeactivated();
}

// ---------------------------------------------------------------------------
// Dataset: construction and properties

TqrDataset::TqrDataset(TComponent* owner) : TDataSet(owner) {}

void TqrDataset::AfterConstruction() {
  TDataSet::AfterConstruction();
  cursor_ = create<TqrCursor>(this);
  cursor_->SetName(std::string(Name()) + "_Cursor");
  if (!IsLoading()) ResolveSessionAndDatabase();
}

void TqrDataset::BeforeDestruction() {
  try {
    if (Active()) Close();
  } catch (...) {
    // Destruction goes on; the engine cursor is released below.
  }
  CloseServerCursor();
  FreeFieldMappers();
  batch_.reset();
  TDataSet::BeforeDestruction();
}

void TqrDataset::SetName(std::string_view name) {
  TDataSet::SetName(name);
  if (cursor_) cursor_->SetName(std::string(name) + "_Cursor");
}

void TqrDataset::Loaded() {
  TDataSet::Loaded();
  ResolveSessionAndDatabase();
  if (!Active() && activeRuntime_) SetActive(true);
}

void TqrDataset::ResolveSessionAndDatabase() {
  if (!session_) session_ = qrGetDefaultSession();
  if (cursor_) cursor_->WatchSession(session_);
  if (aliasName_.empty() && session_ && cursor_ && !cursor_->Database())
    cursor_->SetDatabase(session_->GetDefaultDatabase());
}

TqrBaseSession* TqrDataset::GetSession() {
  TqrDatabase* db = cursor_ ? cursor_->Database() : nullptr;
  if (db && db->Session() && db->Session() != session_) {
    session_ = db->Session();
    cursor_->WatchSession(session_);
  }
  return session_;
}

void TqrDataset::SetSession(TqrBaseSession* session) {
  if (session == session_) return;
  TqrDatabase* db = cursor_->Database();
  const bool rebindOnly = db && db->Session() == session;
  if (!rebindOnly) CheckInactive();
  session_ = session;
  cursor_->WatchSession(session);
  if (!db || db->Session() != session) {
    cursor_->SetDatabase(aliasName_.empty() && session ? session->GetDefaultDatabase() : nullptr);
    db = cursor_->Database();
    if (db) aliasName_ = db->IsImplicit() ? db->AliasName() : std::string();
  }
  DataEvent(dePropertyChange, 0);
}

TqrDatabase* TqrDataset::GetDatabase() {
  BindAliasDatabase();
  return cursor_->Database();
}

void TqrDataset::SetDatabase(TqrDatabase* database) {
  if (database == cursor_->Database()) return;
  CheckInactive();
  if (database) {
    session_ = database->Session();
    cursor_->WatchSession(session_);
    cursor_->SetDatabase(nullptr);
    aliasName_ = database->IsImplicit() ? database->AliasName() : std::string();
    cursor_->SetDatabase(database);
  } else {
    aliasName_.clear();
    cursor_->SetDatabase(nullptr);
  }
  DataEvent(dePropertyChange, 0);
}

void TqrDataset::SetAliasName(std::string_view value) {
  while (!value.empty() && static_cast<unsigned char>(value.front()) <= ' ') value.remove_prefix(1);
  while (!value.empty() && static_cast<unsigned char>(value.back()) <= ' ') value.remove_suffix(1);
  if (qrSameText(value, aliasName_)) {
    aliasName_ = value;
    return;
  }
  CheckInactive();
  if (!value.empty()) cursor_->SetDatabase(nullptr);
  aliasName_ = value;
  DataEvent(dePropertyChange, 0);
}

void TqrDataset::BindAliasDatabase() {
  if (aliasName_.empty() || !session_) return;
  TqrDatabase* db = cursor_->Database();
  if (db && qrSameText(db->AliasName(), aliasName_)) return;
  TqrDatabase* found = session_->FindDatabase(aliasName_);
  if (!found) found = session_->OpenDatabase(aliasName_);
  cursor_->SetDatabase(found);
}

void TqrDataset::SetTimeout(int32_t value) {
  timeout_ = value;
  if (engineCursor_) engineCursor_->SetTimeout(static_cast<uint32_t>(GetEffectiveTimeout()));
}

int32_t TqrDataset::GetEffectiveTimeout() const {
  if (timeout_ >= 0) return timeout_;
  if (cursor_ && cursor_->Database()) return cursor_->Database()->GetEffectiveTimeout();
  if (session_) return session_->GetEffectiveTimeout();
  return qrDefaultSessionTimeoutMs;
}

void TqrDataset::SetOptions(TqrDataSetOptions value) {
  const TqrDataSetOptions changed = value ^ options_;
  if ((changed & qrDataSetOption(dsoOptimisticLocks)) &&
      (State() == dsEdit || State() == dsInsert || State() == dsSetKey))
    throw EqrDatabaseError::CreateRes(this, kEditingMode);
  if (changed & qrDataSetOption(dsoAddKeyAsVariantField)) CheckInactive();
  options_ = value;
}

void TqrDataset::SetFlipOrder(bool value) {
  if (value == flipOrder_) return;
  if (State() != dsInactive && State() != dsOpening) {
    CheckBrowseMode();
    UpdateCursorPos();
    flipOrder_ = value;
    Resync({});
  } else {
    flipOrder_ = value;
  }
}

void TqrDataset::SetActiveRuntime(bool value) {
  activeRuntime_ = value;
  if (!IsLoading()) SetActive(value);
}

std::string TqrDataset::Version() const {
  return Format("%5.4f %s", {qrEngineVersion / 10000.0, kEngineBuildLabel});
}

std::string TqrDataset::GetRuleUserName() { return session_ ? session_->CurrentUserName() : std::string(); }

TDateTime TqrDataset::GetRuleNow() { return qrSystemNow(); }

void TqrDataset::CheckResult(int32_t code) {
  if (code != 0) throw EqrDatabaseError::Create(this, code);
}

void TqrDataset::CheckFieldResult(const TField* field, int32_t code) {
  if (code != 0) throw EqrDatabaseError::Create(field, code);
}

// ---------------------------------------------------------------------------
// Opening and closing

void TqrDataset::SetActive(bool value) {
  if (!value && Active() && Scrolling() && IsUniDirectional()) {
    ClearBuffers();
    SetScrolling(false);
    return;
  }
  try {
    if (!value && (State() == dsEdit || State() == dsInsert)) Cancel();
    TDataSet::SetActive(value);
  } catch (...) {
    activeRuntime_ = Active();
    throw;
  }
  activeRuntime_ = Active();
}

void TqrDataset::OpenCursor(bool infoQuery) {
  cursor_->SetActive(true);
  OpenServerCursor();
  if (!engineCursor_) return;
  if (!fields_) CheckResult(qrErrNotSupported);
  CreateFieldMappers();
  TDataSet::OpenCursor(infoQuery);
}

void TqrDataset::InternalOpen() {
  recordLength_ = fields_->GetRecordLength();
  bookmarkSize_ = CalcBookmarkSize();
  InternalInitFieldDefs();
  if (DefaultFields()) {
    CreateFields();
  } else {
    for (TField* f : FieldList()) {
      if (f->Calculated()) continue;
      const TDataSetFieldDef* def = FieldDefs.Find(f->FullName());
      if (!def) continue;
      if (f->DataType == ftString || f->DataType == ftFixedChar || f->DataType == ftWideString) f->Size = def->Size;
      f->FieldNo = def->FieldNo;
    }
  }
  BindEngineFields(true);
  CalcRecordLayout();
  AllocKeyBuffers();
  ApplyMasterRange();
  OpenFilters();
  if (requestedBlockReadSize_ > 0) noRead_ = true;
  InternalFirst();
}

void TqrDataset::InternalClose() {
  BindEngineFields(false);
  DestroyFields();
  FreeKeyBuffers();
}

void TqrDataset::CloseCursor() {
  const int32_t remembered = requestedBlockReadSize_;
  TDataSet::CloseCursor();
  CloseServerCursor();
  FreeFieldMappers();
  if (!closingFromCursor_ && !KeepCursorOnClose()) {
    closingFromDataset_ = true;
    try {
      cursor_->SetActive(false);
    } catch (...) {
      closingFromDataset_ = false;
      throw;
    }
    closingFromDataset_ = false;
  }
  requestedBlockReadSize_ = remembered;
  SetUniDirectional(remembered > 0);
}

void TqrDataset::CloseServerCursor() {
  ClearBatch();
  FreeOldRecord();
  appendStreams_.clear();
  dictionary_ = nullptr;
  tableDescriptor_ = nullptr;
  fields_ = nullptr;
  hasRecRev_ = false;
  exprFilter_ = callbackFilter_ = 0;  // freed with the cursor
  if (engineCursor_) TqrAbstractServerObject::SafeFree(engineCursor_);
  engineCursor_ = nullptr;
  ResetLocateIndex();
}

void TqrDataset::SessionRemoved() {
  try {
    Close();
  } catch (...) {
    // The session is gone either way; the dataset ends up closed.
    closingFromCursor_ = true;
    try {
      TDataSet::SetActive(false);
    } catch (...) {
      // Nothing more can be done for a dataset whose session is gone.
    }
    closingFromCursor_ = false;
  }
  session_ = nullptr;
  cursor_->SetDatabase(nullptr);
}

void TqrDataset::CursorDeactivated() {
  if (closingFromDataset_ || !Active()) return;
  closingFromCursor_ = true;
  try {
    Close();
  } catch (...) {
    closingFromCursor_ = false;
    throw;
  }
  closingFromCursor_ = false;
}

void TqrDataset::CreateFieldMappers() {
  FreeFieldMappers();
  const int32_t n = fields_->Count();
  maps_.resize(static_cast<size_t>(n) + 1);
  for (int32_t i = 0; i < n; ++i) {
    TqrFieldDescriptor& fd = *fields_->GetField(i);
    FieldMap& m = maps_[static_cast<size_t>(i) + 1];
    m.Mapper = TqrBaseVclFieldMapper::GetConverters(fd, 0, m.Owned, m.Read, m.Write);
    m.Offset = fd.fdOffset;
  }
  defaults_.reset(TqrDefaultValueHandler::CreateIfNeeded(*fields_, TqrRuleSide::Client, this));
  validations_.reset(TqrValidationsHandler::CreateIfNeeded(*fields_, TqrRuleSide::Client, this));
}

void TqrDataset::FreeFieldMappers() {
  maps_.clear();
  defaults_.reset();
  validations_.reset();
}

int32_t TqrDataset::CalcBookmarkSize() {
  TqrMainIndicesDescriptor* indices = tableDescriptor_ ? tableDescriptor_->GetIndicesDescriptor() : nullptr;
  if (!indices || indices->Count() == 0) return qrBookmarkHeaderSize;
  int32_t index = 0;
  CheckResult(engineCursor_->GetIndexID(index));
  return tableDescriptor_->GetBookmarkSize(index);
}

void TqrDataset::RelayoutForIndex() {
  FreeOldRecord();
  bookmarkSize_ = CalcBookmarkSize();
  CalcRecordLayout();
}

void TqrDataset::CalcRecordLayout() {
  QR_CHECK(buffersOut_ == 0, kModule);
  bookmarkOffset_ = recordLength_;
  calcOffset_ = bookmarkOffset_ + bookmarkSize_;
  infoOffset_ = calcOffset_ + CalcFieldsSize();
  recordSize_ = infoOffset_ + static_cast<int32_t>(kInfoSize);
  pool_.clear();
  freeBuffers_.clear();
  freeBuffers_.reserve(8);
  tempRecord_.assign(static_cast<size_t>(recordSize_), 0);
}

uint8_t* TqrDataset::AllocRecordBuffer() {
  uint8_t* b;
  if (freeBuffers_.empty()) {
    pool_.emplace_back(new uint8_t[static_cast<size_t>(recordSize_)]());
    b = pool_.back().get();
  } else {
    b = freeBuffers_.back();
    freeBuffers_.pop_back();
  }
  ++buffersOut_;
  return b;
}

void TqrDataset::FreeRecordBuffer(uint8_t*& buffer) {
  if (!buffer) return;
  freeBuffers_.push_back(buffer);
  --buffersOut_;
  buffer = nullptr;
}

uint8_t* TqrDataset::TempRecord() { return tempRecord_.data(); }

void TqrDataset::InternalInitFieldDefs() {
  FieldDefs.Clear();
  for (int32_t i = 0; i < fields_->Count(); ++i) {
    TqrFieldDescriptor& fd = *fields_->GetField(i);
    TDataSetFieldDef def;
    TqrBaseVclFieldMapper::GetFieldInfo(fd, def.DataType, def.Attributes, def.Size);
    if (def.DataType == ftUnknown) continue;
    def.Name = fd.GetName();
    def.Required = fd.fdRequired;
    def.FieldNo = i + 1;
    AdjustFieldDef(def, fd);
    FieldDefs.Add(std::move(def));
  }
}

void TqrDataset::AdjustFieldDef(TDataSetFieldDef& def, TqrFieldDescriptor& engineField) {
  const TqrFieldType t = engineField.FieldType();
  if (t == TqrFieldType::qrtRecRev) def.InternalCalcField = true;
  if (t == TqrFieldType::qrtBCD || t == TqrFieldType::qrtFmtBCD) {
    def.Precision = engineField.fdUnits;
    def.Size = engineField.fdDecPl;
  }
}

TField* TqrDataset::NewField(const TDataSetFieldDef& def) {
  if (def.DataType == ftMemo || def.DataType == ftFmtMemo || def.DataType == ftWideMemo)
    return create<TqrMemoField>(nullptr);
  return TDataSet::NewField(def);
}

void TqrDataset::CreateFields() {
  TDataSet::CreateFields();
  if (options_ & qrDataSetOption(dsoAddKeyAsVariantField)) AddField(create<TqrKeyAsVariantField>(nullptr));
}

void TqrDataset::BindEngineFields(bool binding) {
  BindFields(binding);
  if (binding) {
    for (TField* f : FieldList()) {
      auto* memo = dynamic_cast<TqrMemoField*>(f);
      if (!memo || f->FieldNo < 1 || f->FieldNo > fields_->Count()) continue;
      TqrFieldDescriptor& fd = *fields_->GetField(f->FieldNo - 1);
      memo->IsWide = fd.FieldType() == TqrFieldType::qrtBlobWideMemo;
      memo->CodePage = memo->IsWide ? 0 : fd.GetStorageCodePage();
    }
  }
  CollectBlobFields(binding);
}

void TqrDataset::CollectBlobFields(bool collect) {
  blobFields_.clear();
  if (!collect) return;
  for (TField* f : FieldList())
    if (auto* b = dynamic_cast<TBlobField*>(f)) blobFields_.push_back(b);
}

void TqrDataset::DoAfterOpen() {
  noRead_ = WriteOnlyFlag();
  if (requestedBlockReadSize_ > 0) SetBlockReadSize(requestedBlockReadSize_);
  TDataSet::DoAfterOpen();
}

// ---------------------------------------------------------------------------
// Records

const TqrDataset::FieldMap* TqrDataset::MapOf(const TField* field) const {
  if (!field || field->FieldNo < 1 || static_cast<size_t>(field->FieldNo) >= maps_.size()) return nullptr;
  const FieldMap& m = maps_[static_cast<size_t>(field->FieldNo)];
  return m.Mapper ? &m : nullptr;
}

// True when the search is to stop with the time-out; without a handler it
// goes on (a server cursor's filter time-out is 0 until the dataset sets
// one, so a search of a few records may time out several times).
bool TqrDataset::DoServerFilterTimeout() {
  bool cancel = false;
  if (OnServerFilterTimeout) OnServerFilterTimeout(this, cancel);
  return cancel;
}

int32_t TqrDataset::ReadStep(bool forward, uint8_t* buffer) {
  if (noRead_) return forward ? qrErrEndOfTable : qrErrBeginningOfTable;
  int32_t r;
  do {
    r = forward ? engineCursor_->RecordGetNext(qrltNoLock, buffer) : engineCursor_->RecordGetPrior(qrltNoLock, buffer);
    RaiseFilterError();
  } while (r == qrErrFilterTimeout && !DoServerFilterTimeout());
  return r;
}

TGetResult TqrDataset::GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) {
  if (State() == dsBlockRead) return grEOF;
  int32_t r;
  switch (mode) {
    case gmCurrent: r = noRead_ ? qrErrBeginningOfTable : engineCursor_->RecordGet(qrltNoLock, buffer); break;
    case gmNext: r = ReadStep(!flipOrder_, buffer); break;
    default: r = ReadStep(flipOrder_, buffer); break;
  }
  if (r == qrErrBeginningOfTable) return flipOrder_ ? grEOF : grBOF;
  if (r == qrErrEndOfTable) return flipOrder_ ? grBOF : grEOF;
  if (r != 0) {
    if (doCheck) CheckResult(r);
    return grError;
  }
  std::memset(buffer + infoOffset_, 0, 4);
  buffer[infoOffset_ + 4] = bfCurrent;
  std::memset(buffer + bookmarkOffset_, 0, static_cast<size_t>(bookmarkSize_));
  CheckResult(engineCursor_->GetBookmark(buffer, buffer + bookmarkOffset_));
  GetCalcFields(buffer);
  return grOK;
}

void TqrDataset::InternalFirst() {
  if (!noRead_) CheckResult(flipOrder_ ? engineCursor_->SetToEnd() : engineCursor_->SetToBegin());
  RestartBlockRead();
}

void TqrDataset::InternalLast() {
  if (!noRead_) CheckResult(flipOrder_ ? engineCursor_->SetToBegin() : engineCursor_->SetToEnd());
}

void TqrDataset::InternalInitRecord(uint8_t* buffer) {
  fields_->InitRecord(buffer);
  if (defaults_) defaults_->ApplyInsertDefaults(buffer);
  std::memset(buffer + infoOffset_, 0, 4);
}

void TqrDataset::InternalSetToRecord(uint8_t* buffer) { InternalGotoBookmark(buffer + bookmarkOffset_); }

void TqrDataset::InternalGotoBookmark(const uint8_t* bookmark) {
  if (noRead_) return;
  if (!bookmark) CheckResult(qrErrBookmarkMismatch);
  CheckResult(engineCursor_->SetToBookmark(bookmark, bookmarkSize_));
}

void TqrDataset::GetBookmarkData(const uint8_t* buffer, uint8_t* data) {
  std::memcpy(data, buffer + bookmarkOffset_, static_cast<size_t>(bookmarkSize_));
}

void TqrDataset::SetBookmarkData(uint8_t* buffer, const uint8_t* data) {
  std::memcpy(buffer + bookmarkOffset_, data, static_cast<size_t>(bookmarkSize_));
}

TBookmarkFlag TqrDataset::GetBookmarkFlag(const uint8_t* buffer) {
  if (State() == dsBlockRead) CheckResult(qrErrNotSupported);
  return static_cast<TBookmarkFlag>(buffer[infoOffset_ + 4]);
}

void TqrDataset::SetBookmarkFlag(uint8_t* buffer, TBookmarkFlag flag) {
  if (State() == dsInactive || State() == dsBlockRead) return;
  buffer[infoOffset_ + 4] = flag;
}

void TqrDataset::ClearCalcFields(uint8_t* buffer) {
  if (CalcFieldsSize() > 0) std::memset(buffer + calcOffset_, 0, static_cast<size_t>(CalcFieldsSize()));
}

bool TqrDataset::GetActiveRecBuf(uint8_t*& buffer) {
  buffer = nullptr;
  switch (State()) {
    case dsBrowse:
      if (RecordCountInWindow() > 0) buffer = ActiveBuffer();
      break;
    case dsEdit: case dsInsert: buffer = ActiveBuffer(); break;
    case dsSetKey: GetKeyRecBuf(buffer); break;
    case dsCalcFields: buffer = CalcBuffer(); break;
    case dsFilter: buffer = filterRecordBuffer_; break;
    case dsOldValue:
      if (haveOldRecord_) buffer = oldRecord_.data();
      break;
    case dsBlockRead:
      if (batch_ && batchCount_ > 0 && RecordCountInWindow() > 0)
        buffer = static_cast<uint8_t*>(batch_->Memory()) + batchEntry_ + 4;
      break;
    default: break;
  }
  return buffer != nullptr;
}

bool TqrDataset::GetFieldData(const TField* field, void* buffer) {
  uint8_t* rec;
  if (field->FieldNo > 0) {
    if (!GetActiveRecBuf(rec)) return false;
    const FieldMap* m = MapOf(field);
    if (!m || fields_->IsFieldNull(field->FieldNo - 1, rec)) return false;
    if (buffer) m->Read(rec + m->Offset, static_cast<uint8_t*>(buffer));
    return true;
  }
  switch (State()) {
    case dsBlockRead: rec = TempBuffer(); break;
    case dsBrowse: case dsEdit: case dsInsert: case dsCalcFields:
      if (!GetActiveRecBuf(rec)) return false;
      break;
    default: return false;
  }
  if (!rec) return false;
  const uint8_t* p = rec + calcOffset_ + field->Offset;
  if (!(p[0] & 1)) return false;
  if (buffer) std::memcpy(buffer, p + 1, static_cast<size_t>(field->DataSize()));
  return true;
}

int32_t TqrDataset::FieldBufferSize(const TField* field) const {
  const FieldMap* m = MapOf(field);
  return std::max(field->DataSize(), m ? m->Mapper->VclBufferSize() : 0);
}

void TqrDataset::SetFieldData(TField* field, const void* buffer) {
  const TDataSetState s = State();
  if (s != dsEdit && s != dsInsert && s != dsSetKey && s != dsCalcFields && s != dsFilter && s != dsNewValue &&
      s != dsInternalCalc)
    throw EqrDatabaseError::CreateRes(this, kNotEditingMode);
  uint8_t* rec;
  if (!GetActiveRecBuf(rec)) throw EqrDatabaseError::CreateRes(this, kNoActiveBuffer);
  if (field->FieldNo < 1) {
    uint8_t* p = rec + calcOffset_ + field->Offset;
    if (buffer) {
      p[0] |= 1;
      std::memcpy(p + 1, buffer, static_cast<size_t>(field->DataSize()));
    } else {
      p[0] &= static_cast<uint8_t>(~1u);
    }
  } else {
    if (s == dsCalcFields || (field->ReadOnly && s != dsSetKey && s != dsFilter) ||
        (field->FieldKind == fkInternalCalc && s != dsSetKey))
      throw EqrDatabaseError::Create(field, qrErrFieldReadOnly);
    const FieldMap* m = MapOf(field);
    if (!m) throw EqrDatabaseError::Create(field, qrErrFieldReadOnly);
    field->Validate(buffer);
    const int32_t n = field->FieldNo - 1;
    if (buffer) {
      // Converted into a copy first: a value the converter refuses leaves
      // the record as it was.
      const auto length = static_cast<size_t>(fields_->GetField(n)->fdLength);
      uint8_t* target = rec + m->Offset;
      std::vector<uint8_t> converted(target, target + length);
      m->Write(static_cast<const uint8_t*>(buffer), converted.data());
      std::memcpy(target, converted.data(), length);
    }
    fields_->SetFieldNull(n, rec, buffer == nullptr);
  }
  if (s != dsCalcFields && s != dsFilter && s != dsNewValue) DataEvent(deFieldChange, reinterpret_cast<intptr_t>(field));
}

void TqrDataset::DataEvent(TDataEvent event, intptr_t info) {
  if (event == deUpdateState) {
    if (State() == dsEdit) {
      if (!haveOldRecord_ && ActiveBuffer()) {
        oldRecord_.assign(ActiveBuffer(), ActiveBuffer() + recordSize_);
        haveOldRecord_ = true;
      }
    } else if (State() != dsOldValue) {
      FreeOldRecord();
    }
  }
  TDataSet::DataEvent(event, info);
}

void TqrDataset::FreeOldRecord() {
  haveOldRecord_ = false;
  oldRecord_.clear();
}

int32_t TqrDataset::ReadActiveRecord(uint8_t* record) {
  UpdateCursorPos();
  return engineCursor_->RecordGet(qrltNoLock, record);
}

// ---------------------------------------------------------------------------
// Bookmarks, record numbers, positioning

TBookmark TqrDataset::GetBookmark() {
  if (State() != dsBlockRead) return TDataSet::GetBookmark();
  if (!(BlockReadOptions & qrBatchOption(gboBookmarks))) CheckResult(qrErrNotSupported);
  uint8_t* rec;
  if (!GetActiveRecBuf(rec)) return {};
  return TBookmark(rec + recordLength_, rec + recordLength_ + bookmarkSize_);
}

void TqrDataset::GetBookmarkVariant(Variant& value) {
  value = Variant();
  TBookmark b;
  if (State() == dsBlockRead) {
    b = GetBookmark();
  } else if (RecordCountInWindow() > 0 && ActiveBuffer()[infoOffset_ + 4] == bfCurrent) {
    b.assign(ActiveBuffer() + bookmarkOffset_, ActiveBuffer() + bookmarkOffset_ + bookmarkSize_);
  }
  if (b.empty()) return;
  CheckResult(engineCursor_->GetBookmarkKey(b.data(), bookmarkSize_, value));
}

int32_t TqrDataset::CompareBookmarks(const TBookmark& b1, const TBookmark& b2) {
  int32_t result;
  if (b1.empty() && b2.empty()) {
    result = 0;
  } else if (b1.empty()) {
    result = 1;
  } else if (b2.empty()) {
    result = -1;
  } else {
    int8_t c = 0;
    int32_t r = engineCursor_->CompareBookmarks(b1.data(), b2.data(), bookmarkSize_, c);
    if (r != 0) return r;
    result = c;
  }
  return flipOrder_ ? -result : result;
}

bool TqrDataset::BookmarkValid(const TBookmark& bookmark) {
  if (!Active() || bookmark.empty() || noRead_ || !engineCursor_) return false;
  if (bookmark.size() < static_cast<size_t>(bookmarkSize_)) return false;
  CursorPosChanged();
  return engineCursor_->SetToBookmark(bookmark.data(), bookmarkSize_) == 0 &&
         engineCursor_->RecordGet(qrltNoLock, nullptr) == 0;
}

bool TqrDataset::GetCurrentRecord(uint8_t* buffer) {
  if (noRead_ || RecordCountInWindow() == 0 || ActiveBuffer()[infoOffset_ + 4] != bfCurrent) return false;
  UpdateCursorPos();
  return engineCursor_->RecordGet(qrltNoLock, buffer) == 0;
}

int32_t TqrDataset::GetRecordCount() {
  CheckActive();
  int64_t count = 0;
  CheckResult(engineCursor_->GetRecordCount(count));
  return static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX));
}

bool TqrDataset::IsSequenced() {
  return !IsUniDirectional() && (options_ & qrDataSetOption(dsoRecNoSupport)) && engineCursor_ &&
         engineCursor_->RecNoSupported();
}

int32_t TqrDataset::GetRecNo() {
  if (!IsSequenced() || RecordCountInWindow() == 0) return -1;
  UpdateCursorPos();
  int64_t n = 0;
  if (engineCursor_->RecNoGet(n, flipOrder_) != 0) return -1;
  return static_cast<int32_t>(n);
}

void TqrDataset::SetRecNo(int32_t value) {
  CheckBrowseMode();
  if (!IsSequenced()) return;
  CheckBiDirectional();
  DoBeforeScroll();
  if (engineCursor_->RecNoSet(value, flipOrder_) == 0) {
    Resync(rmCenter);
    DoAfterScroll();
  } else {
    CursorPosChanged();
    SetScrolling(false);
  }
}

bool TqrDataset::FindRecord(bool restart, bool goForward) {
  CheckBrowseMode();
  DoBeforeScroll();
  if (noRead_) {
    SetScrolling(false);
    return false;
  }
  UpdateCursorPos();
  const bool forward = goForward != flipOrder_;
  if (restart) CheckResult(forward ? engineCursor_->SetToBegin() : engineCursor_->SetToEnd());
  CursorPosChanged();
  // The filters take part in the search even while the dataset is not filtered.
  if (!filtered_) ActivateFilters();
  int32_t r;
  try {
    r = ReadStep(forward, TempRecord());
  } catch (...) {
    if (!filtered_) DeactivateFilters();
    throw;
  }
  if (!filtered_) DeactivateFilters();
  if (r == qrErrBeginningOfTable || r == qrErrEndOfTable) {
    SetScrolling(false);
    return false;
  }
  CheckResult(r);
  Resync(rmExact | rmCenter);
  DoAfterScroll();
  return true;
}

void TqrDataset::GotoCurrent(TqrDataset* other) {
  CheckBiDirectional();
  CheckBrowseMode();
  if (noRead_) return;
  if (other != this) {
    other->CheckBrowseMode();
    if (other->GetSession() != GetSession()) CheckResult(qrErrCursorOfOtherTable);
    other->UpdateCursorPos();
    CheckResult(engineCursor_->SetToCursor(other->engineCursor_));
  }
  DoBeforeScroll();
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

void TqrDataset::CopyRecords(TqrDataset* source, uint8_t blobCopyMode, bool flag, int32_t count) {
  CheckBiDirectional();
  CheckBrowseMode();
  source->CheckBrowseMode();
  if (source->GetSession() != GetSession()) CheckResult(qrErrDifferentSessions);
  CheckResult(source->engineCursor_->CopyRecordsEx(engineCursor_, blobCopyMode ? 1 : 0, count, flag));
  Resync({});
}

int64_t TqrDataset::GetAutoIncValue() {
  CheckActive();
  int64_t v = 0;
  CheckResult(engineCursor_->AutoIncGet(v));
  return v;
}

void TqrDataset::SetAutoIncValue(int64_t value) {
  CheckActive();
  CheckResult(engineCursor_->AutoIncSet(value));
}

void TqrDataset::GetTableStreamList(TqrStrings& list) {
  CheckActive();
  CheckResult(engineCursor_->TableStreamGetList(list));
}

void TqrDataset::ReadTableStream(std::string_view name, TStream* stream) {
  CheckActive();
  CheckResult(engineCursor_->TableStreamRead(name, stream));
}

void TqrDataset::WriteTableStream(std::string_view name, TStream* stream) {
  CheckActive();
  CheckResult(engineCursor_->TableStreamWrite(name, stream));
}

void TqrDataset::LockTable(TqrLockType lockType, bool acquire) {
  CheckActive();
  CheckResult(acquire ? engineCursor_->TableLockAcquire(lockType) : engineCursor_->TableLockRelease(lockType, false));
}

// ---------------------------------------------------------------------------
// Editing and posting

void TqrDataset::InternalEdit() {
  if (noRead_) CheckResult(qrErrNoCurrentRecord);
  int32_t r;
  if (options_ & qrDataSetOption(dsoOptimisticLocks)) {
    if (!hasRecRev_) throw EqrDatabaseError::CreateWithText(this, kRecRevRequired, qrErrNotSupported);
    r = engineCursor_->RecordGet(qrltNoLock, ActiveBuffer());
  } else {
    r = engineCursor_->RecordGet(qrltWriteLock, ActiveBuffer());
  }
  CheckResult(r);
}

void TqrDataset::PostRecord(bool keepLock) {
  for (TField* f : FieldList()) {
    if (f->FieldKind == fkData && f->Required && !f->ReadOnly && f->IsNull())
      throw EDatabaseError(Format(kFieldRequired, {f->DisplayName()}));
  }
  uint8_t* rec = ActiveBuffer();
  try {
    if (State() == dsEdit) {
      QR_CHECK(!noRead_, kModule);
      if (defaults_) defaults_->ApplyModifyDefaults(rec);
      if (validations_) validations_->ValidateRecord(haveOldRecord_ ? oldRecord_.data() : nullptr, rec);
      int32_t r = engineCursor_->RecordModify(rec, !keepLock);
      if ((options_ & qrDataSetOption(dsoOptimisticLocks)) && (r == qrErrRecordDeleted || r == qrErrNoCurrentRecord))
        r = qrErrRecordDeletedOrMoved;
      CheckResult(r);
    } else if (State() == dsInsert) {
      if (validations_) validations_->ValidateRecord(nullptr, rec);
      CheckResult(engineCursor_->RecordInsert(keepLock ? qrltWriteLock : qrltNoLock, rec));
    }
  } catch (const EqrBaseException& e) {
    // Rule violations come from the dictionary's engines: they reach the
    // post's error handling as database errors.
    throw EqrDatabaseError::CreateWithText(this, e.Message(), e.ErrorCode);
  }
  for (TBlobField* b : blobFields_) b->Modified = false;
}

void TqrDataset::PostKeepLock() { PostRecord(true); }

void TqrDataset::PostKeepingLock() {
  keepLockOnPost_ = true;
  try {
    Post();
  } catch (...) {
    keepLockOnPost_ = false;
    throw;
  }
  keepLockOnPost_ = false;
}

void TqrDataset::PostAndKeepEditing() {
  if (State() != dsEdit && State() != dsInsert) return;
  UpdateRecord();
  DataEvent(deCheckBrowseMode, 0);
  DoBeforePost();
  CheckOperation([this] { PostKeepLock(); }, OnPostError);
  SetState(dsEdit);
  Resync(rmExact);
  Fire(AfterPost);
  DoBeforeEdit();
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  TDataSet::DataEvent(deRecordChange, 0);
  Fire(AfterEdit);
}

void TqrDataset::InternalCancel() {
  if (State() != dsEdit) return;
  int32_t r = engineCursor_->RecordLockRelease(false);
  if ((options_ & qrDataSetOption(dsoOptimisticLocks)) && (r == qrErrRecordDeleted || r == qrErrNoCurrentRecord))
    r = 0;
  CheckResult(r);
}

void TqrDataset::InternalDelete() {
  if (!noRead_) {
    int32_t r = engineCursor_->RecordDelete(nullptr);
    if (qrErrorCategory(static_cast<uint32_t>(r)) == 0x22) r = 0;
    CheckResult(r);
  }
  if (State() == dsEdit && ActiveBuffer()) InitRecord(ActiveBuffer());
}

void TqrDataset::InternalAddRecord(uint8_t* buffer, bool) {
  CheckResult(engineCursor_->RecordInsert(qrltNoLock, buffer));
}

// ---------------------------------------------------------------------------
// Guards against open BLOB streams

int32_t TqrDataset::OpenBlobStreamCount() const {
  int32_t n = 0;
  for (TqrBaseBlobStream* s = streamsHead_; s; s = s->next_) ++n;
  return n;
}

void TqrDataset::CheckNoBlobStreams() {
  if (streamsHead_) throw EqrDatabaseError::CreateRes(this, kBlobStreamsOpen);
}

void TqrDataset::DoBeforeCancel() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeCancel();
}
void TqrDataset::DoBeforeClose() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeClose();
}
void TqrDataset::DoBeforeDelete() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeDelete();
}
void TqrDataset::DoBeforeEdit() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeEdit();
}
void TqrDataset::DoBeforeInsert() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeInsert();
}
void TqrDataset::DoBeforePost() {
  CheckNoBlobStreams();
  TDataSet::DoBeforePost();
}
void TqrDataset::DoBeforeRefresh() {
  CheckNoBlobStreams();
  TDataSet::DoBeforeRefresh();
}
void TqrDataset::DoBeforeScroll() {
  CheckNoBlobStreams();
  SetScrolling(true);
  TDataSet::DoBeforeScroll();
}
void TqrDataset::DoAfterScroll() {
  SetScrolling(false);
  TDataSet::DoAfterScroll();
}

// ---------------------------------------------------------------------------
// BLOB routines

bool TqrDataset::GetBlobNumber(const uint8_t* record, int32_t fieldNo, uint64_t& number) const {
  number = 0;
  if (!record || fields_->IsFieldNull(fieldNo, record)) return false;
  number = qrGetLE64(fields_->GetFieldPointer(fieldNo, record));
  return number != 0;
}

void TqrDataset::SetBlobNumber(uint8_t* record, int32_t fieldNo, uint64_t number) const {
  fields_->SetFieldNull(fieldNo, record, number == 0);
  if (number != 0) qrPutLE64(fields_->GetFieldPointer(fieldNo, record), number);
}

void TqrDataset::EnsureBlob(uint8_t* record, int32_t fieldNo, uint64_t& number) {
  if (GetBlobNumber(record, fieldNo, number)) return;
  CheckResult(engineCursor_->BlobCreate(fieldNo, number));
  SetBlobNumber(record, fieldNo, number);
}

void TqrDataset::TruncateBlob(uint8_t* record, int32_t fieldNo, int64_t length) {
  uint64_t number;
  if (!GetBlobNumber(record, fieldNo, number)) {
    if (length != 0) CheckResult(qrErrInvalidBlobOffset);
    return;
  }
  CheckResult(engineCursor_->BlobTruncate(fieldNo, number, length));
}

bool TqrDataset::GetBlockBlob(int32_t fieldNo, const uint8_t*& data, uint32_t& length) {
  data = nullptr;
  length = 0;
  uint8_t* rec;
  if (!GetActiveRecBuf(rec) || State() != dsBlockRead || fields_->IsFieldNull(fieldNo, rec)) return false;
  const auto* base = static_cast<const uint8_t*>(batch_->Memory());
  const auto size = static_cast<uint64_t>(batch_->GetSize());
  const uint64_t at = qrGetLE64(fields_->GetFieldPointer(fieldNo, rec));
  if (at > size || size - at < 4) CheckResult(qrErrInvalidParameter);
  const uint32_t n = qrGetLE32(base + at);
  if (n > size - at - 4) CheckResult(qrErrInvalidParameter);
  data = base + at + 4;
  length = n;
  return true;
}

TqrMemoryStream* TqrDataset::BatchAppendStream(int32_t fieldNo) {
  if (appendStreams_.size() < static_cast<size_t>(fields_->Count())) appendStreams_.resize(static_cast<size_t>(fields_->Count()));
  auto& s = appendStreams_[static_cast<size_t>(fieldNo)];
  if (!s) s.reset(create<TqrMemoryStream>());
  return s.get();
}

qrOwned<TStream> TqrDataset::CreateEngineBlobStream(TField* field, TBlobStreamMode mode) {
  CheckActive();
  if (!field) CheckResult(qrErrInvalidParameter);
  const FieldMap* m = MapOf(field);
  if (!m || !field->IsBlob() || !IsEngineBlobType(fields_->GetField(field->FieldNo - 1)->FieldType()))
    CheckResult(qrErrNotABlob);
  if (State() == dsBlockRead && (BlockReadOptions & qrBatchOption(gboBlobs)))
    return qrOwned<TStream>(create<TqrBlockModeBlobStream>(field, mode));
  return qrOwned<TStream>(create<TqrBlobStream>(field, State() == dsOldValue, mode));
}

qrOwned<TStream> TqrDataset::CreateBlobStream(TField* field, TBlobStreamMode mode) {
  qrOwned<TStream> s = CreateEngineBlobStream(field, mode);
  if (static_cast<TBlobField*>(field)->IsMemo() && dynamic_cast<TqrMemoField*>(field))
    return qrOwned<TStream>(create<TqrMemoBlobStream>(field, std::move(s), mode));
  return s;
}

void TqrDataset::CloseBlob(TField* field) {
  uint8_t* rec;
  uint64_t number;
  if (!field || field->FieldNo < 1 || !GetActiveRecBuf(rec) || !GetBlobNumber(rec, field->FieldNo - 1, number)) return;
  int32_t r = engineCursor_->BlobFree(field->FieldNo - 1, number);
  if (r == qrErrBlobModified) {
    fields_->SetFieldNull(field->FieldNo - 1, rec, true);
    r = 0;
  }
  CheckFieldResult(field, r);
}

// ---------------------------------------------------------------------------
// Block reads

void TqrDataset::ClearBatch() {
  if (batch_) batch_->SetSize(0);
  batchCount_ = 0;
  batchIndex_ = 0;
  batchEntry_ = 0;
  batchEnd_ = false;
}

void TqrDataset::SetBlockReadSize(int32_t value) {
  requestedBlockReadSize_ = value;
  SetUniDirectional(value > 0);
  if (State() == dsInactive || State() == dsOpening) {
    if (value == 0 && BlockReadSize() != 0) TDataSet::SetBlockReadSize(0);
    return;
  }
  const int32_t old = BlockReadSize();
  TDataSet::SetBlockReadSize(value);
  RestartBlockRead();
  if (value == 0 && old != 0) Resync({});
}

void TqrDataset::RestartBlockRead() {
  ClearBatch();
  if (State() != dsBlockRead) return;
  try {
    ActivateBuffers();
    SetBofEof(true, false);
    if (!noRead_) CheckResult(flipOrder_ ? engineCursor_->SetToEnd() : engineCursor_->SetToBegin());
    BlockReadNext();
  } catch (...) {
    ClearBuffers();
    SetBlockReadSize(0);
    try {
      First();
    } catch (...) {
      // The restart's own error is the one the caller sees.
    }
    throw;
  }
}

void TqrDataset::BlockReadNext() {
  if (batch_ && batchIndex_ < batchCount_) {
    batchEntry_ += 4 + qrGetLE32(static_cast<const uint8_t*>(batch_->Memory()) + batchEntry_);
    ++batchIndex_;
  } else {
    if (noRead_ || batchEnd_) {
      ClearBuffers();
      return;
    }
    if (!batch_) batch_.reset(create<TqrMemoryStream>());
    // The engine tests its size limit before each entry, so a limit below
    // one entry brings none and the reading would stall (or end early, with
    // records left unread): such a limit is raised to one entry's worth.
    const bool withBookmarks = BlockReadOptions & qrBatchOption(gboBookmarks);
    const int32_t oneEntry = 8 + 4 + recordLength_ + (withBookmarks ? bookmarkSize_ : 0) + 1;
    const int32_t limit = std::max(BlockReadSize(), oneEntry);
    int32_t r;
    do {
      batch_->SetSize(0);
      r = engineCursor_->RecordGetBatch(limit, BlockReadOptions, batch_.get(), -1, !flipOrder_);
    } while (r == qrErrFilterTimeout && !DoServerFilterTimeout());
    CheckResult(r);
    // The batch came from the engine, maybe over the wire: its count and
    // every entry's size are checked against the bytes there before use.
    const auto* base = static_cast<const uint8_t*>(batch_->Memory());
    const auto size = static_cast<size_t>(batch_->GetSize());
    if (size < 8) CheckResult(qrErrInvalidParameter);
    int32_t result = static_cast<int32_t>(qrGetLE32(base));
    const uint32_t count = qrGetLE32(base + 4);
    const size_t minEntry = static_cast<size_t>(recordLength_) +
                            ((BlockReadOptions & qrBatchOption(gboBookmarks)) ? static_cast<size_t>(bookmarkSize_) : 0);
    size_t at = 8;
    for (uint32_t n = 0; n < count; ++n) {
      if (size - at < 4) CheckResult(qrErrInvalidParameter);
      const size_t length = qrGetLE32(base + at);
      if (length < minEntry || length > size - at - 4) CheckResult(qrErrInvalidParameter);
      at += 4 + length;
    }
    if (flipOrder_) {
      if (result == qrErrBeginningOfTable) result = qrErrEndOfTable;
      else if (result == qrErrEndOfTable) result = qrErrBeginningOfTable;
    }
    batchCount_ = count;
    batchIndex_ = 1;
    batchEntry_ = 8;
    if (result == qrErrEndOfTable) {
      batchEnd_ = true;
    } else if (result != 0 && result != qrErrFilterTimeout) {
      batchCount_ = 0;
      CheckResult(result);
    }
    if (count == 0) {
      // Also a timed-out batch without a record: no record to show.
      batchCount_ = 0;
      ClearBuffers();
      return;
    }
  }
  if (RecordCountInWindow() == 0) ActivateBuffers();
  if (CalcFieldsSize() > 0) GetCalcFields(TempBuffer());
  TDataSet::DataEvent(deDataSetScroll, 0);
}

// ---------------------------------------------------------------------------
// Table dataset

void TqrTable::OpenServerCursor() {
  for (;;) {
    TqrDatabase* db = GetDatabase();
    if (!db || !db->EngineDatabase()) throw EqrDatabaseError::CreateRes(this, "DataSet cannot open its database");
    // A table of a read-only database opens read-only and says so.
    if (db->ReadOnly()) readOnly_ = true;
    const bool readOnly = readOnly_;
    TqrAbstractCursor* c = nullptr;
    const int32_t r = db->EngineDatabase()->CursorOpen(c, tableName_, password_, readOnly ? omReadOnly : omReadWrite,
                                                       exclusive_ ? smExclusive : smShared,
                                                       static_cast<uint32_t>(GetEffectiveTimeout()), false);
    if (c) {
      engineCursor_ = c;
      dictionary_ = c->GetDictionary();
      tableDescriptor_ = c->GetTableDescriptor();
      fields_ = tableDescriptor_ ? tableDescriptor_->GetFieldsDescriptor() : nullptr;
      int32_t recRev = -1;
      hasRecRev_ = fields_ && fields_->FindRecRevField(recRev);
    }
    if (r == 0) {
      SwitchToChosenIndex();
      return;
    }
    if ((r == qrErrDatabaseReadOnly || r == qrErrTableReadOnly) && !readOnly_) {
      CloseServerCursor();
      readOnly_ = true;
      continue;
    }
    CheckResult(r);
  }
}

bool TqrTable::GetCanModify() {
  TqrDatabase* db = CursorComponent()->Database();
  return Active() && !readOnly_ && !(db && db->ReadOnly());
}

void TqrTable::SetTableName(std::string_view value) {
  if (qrSameText(value, tableName_)) {
    tableName_ = value;
    return;
  }
  CheckInactive();
  tableName_ = value;
  DataEvent(dePropertyChange, 0);
}

void TqrTable::SetPassword(std::string_view value) {
  CheckInactive();
  password_ = value;
  DataEvent(dePropertyChange, 0);
}

void TqrTable::SetReadOnly(bool value) {
  if (value != readOnly_) CheckInactive();
  readOnly_ = value;
}

void TqrTable::SetExclusive(bool value) {
  if (value != exclusive_) CheckInactive();
  exclusive_ = value;
}

void TqrTable::SetWriteOnly(bool value) {
  if (value != writeOnly_) CheckInactive();
  writeOnly_ = value;
  noRead_ = value;
}

template <class F>
void TqrTable::WithActiveCursor(F&& work) {
  TqrCursor* c = CursorComponent();
  const bool wasActive = c->GetActive();
  c->SetActive(true);
  try {
    work(GetDatabase());
  } catch (...) {
    if (!wasActive) {
      try {
        c->SetActive(false);
      } catch (...) {
        // The operation's error is the one reported.
      }
    }
    throw;
  }
  if (!wasActive) c->SetActive(false);
}

void TqrTable::DeleteTable() {
  CheckInactive();
  if (tableName_.empty()) return;
  WithActiveCursor([&](TqrDatabase* db) { db->DeleteTable(tableName_, password_); });
}

void TqrTable::CreateTable(uint8_t kind, bool noIndices) {
  CheckInactive();
  if (tableName_.empty()) CheckResult(qrErrInvalidTableName);
  if (FieldDefs.Count() == 0) {
    for (TField* f : FieldList()) {
      if (f->FieldKind != fkData) continue;
      TDataSetFieldDef def;
      def.Name = f->FieldName;
      def.DataType = f->DataType;
      def.Size = f->Size;
      def.Precision = f->Precision;
      def.Required = f->Required;
      FieldDefs.Add(std::move(def));
    }
  }
  WithActiveCursor([&](TqrDatabase* db) {
    qrOwned<TqrDataDictionary> dict(qrNewDataDictionary());
    TqrFieldsDescriptor& fields = *dict->GetFieldsDescriptor();
    for (const TDataSetFieldDef& def : FieldDefs) {
      if (!TqrBaseVclFieldMapper::AddFieldDescriptor(fields, def))
        throw EqrDatabaseError::CreateFmtWithCode(this, "Field type \"%s\" specified for field \"%s\" is not supported",
                                                  {std::string(qrPlatformFieldTypeName(def.DataType)), def.Name},
                                                  qrErrInvalidFieldType);
    }
    if (noIndices) dict->RemoveIndicesDescriptor();
    else if (!IndexDefs().empty()) AddIndexDefinitions(*dict);
    if (OnCreateTable) OnCreateTable(this, dict.get());
    db->CreateTable(true, tableName_, kind, dict.get(), password_);
  });
}

void TqrTable::AddIndexDefinitions(TqrDataDictionary& dict) {
  TqrFieldsDescriptor& fields = *dict.GetFieldsDescriptor();
  TqrMainIndicesDescriptor& indices = *dict.GetIndicesDescriptor();
  for (const IndexDef& def : IndexDefs()) {
    // The sequential index comes with every new dictionary.
    if (def.Fields.empty() || qrSameText(def.Name, "Sequential Access Index")) continue;
    std::vector<int32_t> numbers;
    for (const std::string& name : def.Fields) {
      if (name.empty()) continue;
      const int32_t n = fields.FieldIndex(name);
      if (n < 0) CheckResult(qrErrInvalidFieldName);
      numbers.push_back(n);
    }
    TqrIndexDescriptor* index = indices.AddIndex(def.Name, 0, nullptr, nullptr, "", def.Unique ? 0 : 2);
    auto* key = dynamic_cast<TqrCompKeyDescriptor*>(index->GetKeyDescriptor());
    if (!key) continue;
    auto listed = [](const std::vector<std::string>& list, const std::string& name) {
      return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return qrSameText(s, name); });
    };
    for (int32_t n : numbers) {
      const std::string& name = fields.GetField(n)->GetName();
      const bool text = qrIsStringFieldType(fields.GetField(n)->FieldType());
      TqrKeyFieldDescriptor* k = key->AddKeyField(n, text ? &TqrTextKeyFieldDescriptor::StaticClass() : nullptr);
      if (text)
        static_cast<TqrTextKeyFieldDescriptor*>(k)->SetIgnoreCase(def.CaseInsensitive || listed(def.CaseInsFields, name));
      k->SetAscending(!(def.Descending || listed(def.DescFields, name)));
    }
    if (def.Primary) indices.SetDefaultIndex(indices.Count() - 1);
  }
}

TqrAbstractTaskInfo* TqrTable::PackTable() {
  CheckInactive();
  if (tableName_.empty()) CheckResult(qrErrInvalidTableName);
  TqrAbstractTaskInfo* task = nullptr;
  WithActiveCursor([&](TqrDatabase* db) { CheckResult(db->PackTable(tableName_, password_, task)); });
  return task;
}

void TqrTable::EmptyTable() {
  if (tableName_.empty()) CheckResult(qrErrInvalidTableName);
  auto empty = [&](TqrDatabase* db) { db->EmptyTable(tableName_, password_); };
  if (Active()) {
    CheckBrowseMode();
    Close();
    try {
      WithActiveCursor(empty);
    } catch (...) {
      Open();
      throw;
    }
    Open();
  } else {
    WithActiveCursor(empty);
  }
}

bool TqrTable::Exists() {
  if (Active()) return true;
  if (tableName_.empty()) return false;
  try {
    TqrDatabase* db = GetDatabase();
    return db && db->Exists() && db->TableExists(tableName_, password_);
  } catch (...) {
    return false;
  }
}

}  // namespace qr
