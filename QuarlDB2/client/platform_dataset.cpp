// The platform dataset framework: state machine, record window, fields.
#include "client/platform_dataset.h"
#include "foundation/class_info.h"
#include "foundation/datetime.h"
#include "foundation/format.h"
#include "foundation/little_endian.h"
#include "foundation/qrllWideString.h"
#include <algorithm>
#include <cstring>

namespace qr {

namespace {


constexpr const char* kNotEditing = "Dataset not in edit or insert mode";
constexpr const char* kReadOnlyDataSet = "Cannot modify a read-only dataset";
constexpr const char* kUniDirectional = "Operation not allowed on a unidirectional dataset";
constexpr const char* kInactive = "Cannot perform this operation on a closed dataset";
constexpr const char* kActive = "Cannot perform this operation on an open dataset";
constexpr const char* kEmpty = "Cannot perform this operation on an empty dataset";
constexpr const char* kRecordNotFound = "Record not found";
constexpr const char* kFieldNotFound = "Field '%s' not found";
constexpr const char* kAborted = "Operation aborted";

}  // namespace

// The array is indexed by the enum value, so its order has to follow TDataSetState, with dsOpening
// last. Values beyond that give "?".
std::string_view qrDataSetStateName(TDataSetState state) {
  static constexpr std::string_view names[] = {"inactive", "browse",    "edit",     "insert",       "setkey",
                                               "calcfields", "filter", "newvalue", "oldvalue",     "curvalue",
                                               "blockread", "internalcalc", "opening"};
  return state <= dsOpening ? names[state] : std::string_view("?");
}

// ---------------------------------------------------------------------------
// Fields

TDataSet* TField::GetDataSet() const { return DataSet && DataSet->Is<TDataSet>() ? static_cast<TDataSet*>(DataSet) : nullptr; }

// Bytes of a field's value in the platform buffer. Text includes its terminating zero and
// ftVarBytes a two-byte length in front: size 10 gives 11 for ftString, 22 for ftWideString and 12
// for ftVarBytes. A GUID needs 38 characters with braces plus the zero. Types without a fixed
// buffer give 0.
int32_t TField::DataSize() const {
  switch (DataType) {
    case ftString: case ftFixedChar: return Size + 1;
    case ftGuid: return 39;
    case ftWideString: case ftFixedWideChar: return (Size + 1) * 2;
    case ftSmallint: case ftWord: case ftBoolean: return 2;
    case ftInteger: case ftAutoInc: case ftDate: case ftTime: return 4;
    case ftLargeint: case ftFloat: case ftCurrency: case ftDateTime: return 8;
    case ftBCD: case ftFMTBcd: return static_cast<int32_t>(sizeof(TBcd));
    case ftBytes: return Size;
    case ftVarBytes: return Size + 2;
    default: return 0;
  }
}

// A null buffer asks only whether there is a value, which is how IsNull uses it. A field without a
// dataset answers false and so counts as null.
bool TField::GetData(void* buffer) const {
  TDataSet* ds = GetDataSet();
  return ds && ds->GetFieldData(this, buffer);
}

// A null buffer clears the field. Unlike reading, writing without a dataset is an error.
void TField::SetData(const void* buffer) {
  TDataSet* ds = GetDataSet();
  if (!ds) throw EDatabaseError(Format("Field '%s' has no dataset", {FieldName}));
  ds->SetFieldData(this, buffer);
}

bool TField::IsNull() const { return !GetData(nullptr); }

void TField::Validate(const void*) {
  if (OnValidate) OnValidate(this);
}

void TField::Change() {
  if (OnChange) OnChange(this);
}

Variant TField::AsVariant() const {
  // The dataset may use a larger buffer than the type needs, so the greater size counts. Two extra
  // zero bytes keep narrow and wide text terminated even when the data fills the buffer.
  std::vector<uint8_t> b(static_cast<size_t>(std::max(DataSize(), GetDataSet() ? GetDataSet()->FieldBufferSize(this) : 0)) + 2, 0);
  // A size of 2 means that just the spare bytes were allocated: the type has no buffer to read,
  // and the value is null.
  if (b.size() <= 2 || !GetData(b.data())) return Variant::Null();
  const uint8_t* p = b.data();
  switch (DataType) {
    case ftString: case ftFixedChar: case ftGuid:
      return Variant(std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), b.size())));
    case ftWideString: case ftFixedWideChar: {
      std::u16string w;
      for (size_t i = 0; i + 1 < b.size(); i += 2) {
        const char16_t c = qrLoadLE<char16_t>(p + i);
        if (!c) break;
        w += c;
      }
      return Variant(w);
    }
    case ftSmallint: return Variant(qrLoadLE<int16_t>(p));
    case ftWord: return Variant(qrLoadLE<uint16_t>(p));
    case ftBoolean: return Variant(qrLoadLE<int16_t>(p) != 0);
    case ftInteger: case ftAutoInc: return Variant(qrLoadLE<int32_t>(p));
    case ftLargeint: return Variant(qrLoadLE<int64_t>(p));
    case ftFloat: case ftCurrency: return Variant(qrLoadLE<double>(p));
    case ftBCD: case ftFMTBcd: return Variant(qrLoadLE<TBcd>(p));
    // The buffer holds a timestamp day number; subtracting qrDateDelta turns it into the day count
    // of TDateTime.
    case ftDate: return Variant::FromDateTime(static_cast<TDateTime>(qrLoadLE<int32_t>(p) - qrDateDelta));
    // Milliseconds since midnight become a fraction of a day: 43,200,000 gives 0.5, noon.
    case ftTime: return Variant::FromDateTime(static_cast<TDateTime>(qrLoadLE<int32_t>(p)) / qrMSecsPerDay);
    case ftDateTime: {
      TDateTime d = 0;
      // A stored number outside the date range reads as null instead of raising an error.
      if (!TryMSecsToDateTime(qrLoadLE<double>(p), d)) return Variant::Null();
      return Variant::FromDateTime(d);
    }
    case ftBytes: return Variant::FromBytes(std::vector<uint8_t>(p, p + Size));
    case ftVarBytes: {
      // The stored length is capped at the field's size, so a wrong length word cannot make the
      // copy run past the buffer.
      size_t n = std::min<size_t>(qrLoadLE<uint16_t>(p), static_cast<size_t>(Size));
      return Variant::FromBytes(std::vector<uint8_t>(p + 2, p + 2 + n));
    }
    default: return Variant::Null();
  }
}

// Builds the same buffer layout that AsVariant reads and passes it to SetData. Empty and null
// values clear the field; text and bytes that are too long are cut to Size without an error.
void TField::SetAsVariant(const Variant& value) {
  if (value.IsEmptyOrNull()) {
    SetData(nullptr);
    return;
  }
  // Zero filling supplies the terminator after text and pads short ftBytes values.
  std::vector<uint8_t> b(static_cast<size_t>(std::max(DataSize(), GetDataSet() ? GetDataSet()->FieldBufferSize(this) : 0)) + 2, 0);
  uint8_t* p = b.data();
  switch (DataType) {
    case ftString: case ftFixedChar: case ftGuid: {
      std::string s = value.AsString();
      // Leaves room for the two spare bytes and one terminator. For a GUID with its 39-byte buffer
      // that is 39 + 2 - 3 = 38 characters; the other types are cut to Size as well.
      size_t n = std::min(s.size(), b.size() - 3);
      if (DataType != ftGuid) n = std::min(n, static_cast<size_t>(Size));
      std::memcpy(p, s.data(), n);
      break;
    }
    case ftWideString: case ftFixedWideChar: {
      std::u16string w = value.AsWideString();
      size_t n = std::min(w.size(), static_cast<size_t>(Size));
      for (size_t i = 0; i < n; ++i) qrStoreLE<char16_t>(p + 2 * i, w[i]);
      break;
    }
    case ftSmallint: qrStoreLE<int16_t>(p, value.AsSmallint()); break;
    case ftWord: qrStoreLE<uint16_t>(p, value.AsWord()); break;
    // True is stored as -1, all bits set, as the platform's 16-bit Boolean has it; reading accepts
    // any value but zero.
    case ftBoolean: qrStoreLE<int16_t>(p, value.AsBoolean() ? -1 : 0); break;
    case ftInteger: case ftAutoInc: qrStoreLE<int32_t>(p, value.AsInteger()); break;
    case ftLargeint: qrStoreLE<int64_t>(p, value.AsInt64()); break;
    case ftFloat: case ftCurrency: qrStoreLE<double>(p, value.AsDouble()); break;
    case ftBCD: case ftFMTBcd: qrStoreLE<TBcd>(p, value.AsBcd()); break;
    case ftDate: qrStoreLE<int32_t>(p, DateTimeToTimeStamp(value.AsDateTime()).Date); break;
    case ftTime: qrStoreLE<int32_t>(p, DateTimeToTimeStamp(value.AsDateTime()).Time); break;
    case ftDateTime: qrStoreLE<double>(p, TimeStampToMSecs(DateTimeToTimeStamp(value.AsDateTime()))); break;
    case ftBytes: case ftVarBytes: {
      const std::vector<uint8_t>& bytes = value.Bytes();
      size_t n = std::min(bytes.size(), static_cast<size_t>(Size));
      if (DataType == ftVarBytes) {
        qrStoreLE<uint16_t>(p, static_cast<uint16_t>(n));
        std::memcpy(p + 2, bytes.data(), n);
      } else {
        std::memcpy(p, bytes.data(), n);
      }
      break;
    }
    default: throw EDatabaseError(Format("Field '%s' cannot be written as a value", {FieldName}));
  }
  SetData(p);
}

std::string TField::AsString() const {
  Variant v = AsVariant();
  return v.IsEmptyOrNull() ? std::string() : v.AsString();
}

// For text types an empty string is passed on like any other value. Other types have nothing to
// convert in it, so it clears the field.
void TField::SetAsString(std::string_view value) {
  switch (DataType) {
    case ftString: case ftFixedChar: case ftGuid: case ftWideString: case ftFixedWideChar:
      SetAsVariant(Variant(std::string(value)));
      return;
    default:
      if (value.empty()) SetData(nullptr);
      else SetAsVariant(Variant(std::string(value)));
  }
}

// Null reads as 0, so a caller that must tell null from zero has to ask IsNull first. AsFloat,
// AsBoolean and AsString treat null in the same way.
int64_t TField::AsInteger() const {
  Variant v = AsVariant();
  return v.IsEmptyOrNull() ? 0 : v.AsInt64();
}

double TField::AsFloat() const {
  Variant v = AsVariant();
  return v.IsEmptyOrNull() ? 0.0 : v.AsDouble();
}

bool TField::AsBoolean() const {
  Variant v = AsVariant();
  return !v.IsEmptyOrNull() && v.AsBoolean();
}

// The const_cast is needed because CreateBlobStream takes a field it may change; bmRead asks for
// reading only. A dataset that offers no blob stream gives size 0.
int64_t TBlobField::BlobSize() const {
  TDataSet* ds = GetDataSet();
  if (!ds || IsNull()) return 0;
  qrOwned<TStream> s = ds->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
  return s ? s->GetSize() : 0;
}

std::string TBlobField::AsString() const {
  TDataSet* ds = GetDataSet();
  if (!ds) return {};
  qrOwned<TStream> s = ds->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
  if (!s) return {};
  std::string text;
  char chunk[4096];
  // Reads chunk by chunk until Read returns 0 or less, so the stream's size need not be known in
  // advance.
  for (int32_t n; (n = s->Read(chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  return text;
}

// An empty value still opens the write stream but writes no bytes to it. Null is handled
// separately, through SetData in SetAsVariant.
void TBlobField::SetAsString(std::string_view value) {
  TDataSet* ds = GetDataSet();
  if (!ds) throw EDatabaseError(Format("Field '%s' has no dataset", {FieldName}));
  qrOwned<TStream> s = ds->CreateBlobStream(this, bmWrite);
  if (s && !value.empty()) s->WriteBuffer(value.data(), static_cast<int32_t>(value.size()));
}

// Memos come back as text, other blobs as a byte array. IsNull is asked first because AsString
// answers an empty text for null and empty blobs alike.
Variant TBlobField::AsVariant() const {
  if (IsNull()) return Variant::Null();
  std::string bytes = AsString();
  if (IsMemo()) return Variant(bytes);
  return Variant::FromBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

void TBlobField::SetAsVariant(const Variant& value) {
  if (value.IsEmptyOrNull()) {
    SetData(nullptr);
  } else if (value.IsArray()) {
    const std::vector<uint8_t>& b = value.Bytes();
    SetAsString(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  } else {
    SetAsString(value.AsString());
  }
}

// The first match wins. The answer points into items_, so it must not be kept after the
// definitions change.
const TDataSetFieldDef* TFieldDefs::Find(std::string_view name) const {
  for (const auto& d : items_)
    if (qrSameText(d.Name, name)) return &d;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Data links and sources

TDataLink::~TDataLink() { SetDataSource(nullptr); }

// The link joins or leaves the source's list before UpdateBufferCount runs, because that method
// scans the lists to find how many rows are wanted. In the other order the dataset would size its
// window for the old set of links.
void TDataLink::SetDataSource(TDataSource* source) {
  if (source_ == source) return;
  if (source_) {
    auto& l = source_->links_;
    l.erase(std::remove(l.begin(), l.end(), this), l.end());
    if (source_->dataSet_) source_->dataSet_->UpdateBufferCount();
  }
  source_ = source;
  if (source_) {
    source_->links_.push_back(this);
    if (source_->dataSet_) source_->dataSet_->UpdateBufferCount();
  }
  ActiveChanged();
}

TDataSet* TDataLink::DataSet() const { return source_ ? source_->DataSet() : nullptr; }

bool TDataLink::Active() const { return DataSet() && DataSet()->Active(); }

// A link asks for at least one row. The dataset takes the largest request of all its links, so
// this may leave the window unchanged.
void TDataLink::SetBufferCount(int32_t value) {
  bufferCount_ = std::max(1, value);
  if (DataSet()) DataSet()->UpdateBufferCount();
}

int32_t TDataLink::ActiveRecord() const { return DataSet() ? DataSet()->ActiveRecordIndex() : 0; }

void TDataLink::DataEvent(TDataEvent event, intptr_t info) {
  switch (event) {
    case deUpdateState: {
      // editing_ remembers the last answer, so EditingChanged fires only when editing starts or
      // ends, while ActiveChanged follows each state event.
      bool editing = DataSet() && (DataSet()->State() == dsEdit || DataSet()->State() == dsInsert);
      if (editing != editing_) {
        editing_ = editing;
        EditingChanged();
      }
      ActiveChanged();
      break;
    }
    // For these events info carries a field pointer, and null means the whole record; Edit sends
    // deRecordChange that way.
    case deFieldChange: case deRecordChange: RecordChanged(reinterpret_cast<TField*>(info)); break;
    case deDataSetChange: DataSetChanged(); break;
    case deDataSetScroll: DataSetScrolled(static_cast<int32_t>(info)); break;
    case deLayoutChange: LayoutChanged(); break;
    case deUpdateRecord: UpdateData(); break;
    case deCheckBrowseMode: CheckBrowseMode(); break;
    case deFocusControl: FocusControl(reinterpret_cast<TField*>(info)); break;
    default: break;
  }
}

void TDataSource::BeforeDestruction() {
  SetDataSet(nullptr);
  // Works on a copy because SetDataSource erases the link from links_. The dataset was detached
  // first, so the links hear of the inactive state while they are still connected.
  for (TDataLink* l : std::vector<TDataLink*>(links_)) l->SetDataSource(nullptr);
  TComponent::BeforeDestruction();
}

void TDataSource::SetDataSet(TDataSet* dataSet) {
  if (dataSet_ == dataSet) return;
  if (dataSet_) {
    auto& s = dataSet_->sources_;
    s.erase(std::remove(s.begin(), s.end(), this), s.end());
  }
  dataSet_ = dataSet;
  if (dataSet_) {
    dataSet_->sources_.push_back(this);
    dataSet_->UpdateBufferCount();
  }
  DataEvent(deUpdateState, 0);
}

void TDataSource::SetEnabled(bool value) {
  if (value == Enabled) return;
  Enabled = value;
  DataEvent(deUpdateState, 0);
}

// A disabled source reports dsInactive, so its links behave as if the dataset were closed.
// SetEnabled relies on this to announce the change.
TDataSetState TDataSource::State() const { return dataSet_ && Enabled ? dataSet_->State() : dsInactive; }

void TDataSource::DataEvent(TDataEvent event, intptr_t info) {
  if (event == deUpdateState) {
    // Passes on a state event only when the state as seen through this source has changed, so a
    // disabled source stays quiet while its dataset moves between states.
    if (State() == lastState_) return;
    lastState_ = State();
    if (OnStateChange) OnStateChange(this);
  } else if (event == deFieldChange || event == deRecordChange || event == deDataSetChange ||
             event == deDataSetScroll) {
    if (OnDataChange) OnDataChange(this, event == deFieldChange ? reinterpret_cast<TField*>(info) : nullptr);
  } else if (event == deUpdateRecord && OnUpdateData) {
    OnUpdateData(this);
  }
  // The copy keeps this loop valid when a link attaches or detaches others while it handles the
  // event.
  for (TDataLink* l : std::vector<TDataLink*>(links_)) l->DataEvent(event, info);
}

// ---------------------------------------------------------------------------
// Dataset: state and fields

TDataSet::TDataSet(TComponent* owner) : TComponent(owner) {}

// Sources are detached over a copy, since each SetDataSet(nullptr) erases itself from sources_.
// They go before the fields, so the links are told while the fields still exist.
void TDataSet::BeforeDestruction() {
  for (TDataSource* s : std::vector<TDataSource*>(sources_)) s->SetDataSet(nullptr);
  ownedFields_.clear();
  fields_.clear();
  TComponent::BeforeDestruction();
}

void TDataSet::DatabaseError(std::string_view message) const {
  if (Name().empty()) throw EDatabaseError(std::string(message));
  throw EDatabaseError(std::string(Name()) + ": " + std::string(message));
}

void TDataSet::CheckActive() const {
  if (state_ == dsInactive) DatabaseError(kInactive);
}

void TDataSet::CheckInactive() const {
  if (state_ != dsInactive) DatabaseError(kActive);
}

void TDataSet::CheckBiDirectional() const {
  if (uniDirectional_) DatabaseError(kUniDirectional);
}

TField* TDataSet::FindField(std::string_view name) const {
  for (TField* f : fields_)
    if (qrSameText(f->FieldName, name)) return f;
  return nullptr;
}

// Never answers null: DatabaseError always throws. Use FindField where a missing name is
// acceptable.
TField* TDataSet::FieldByName(std::string_view name) const {
  TField* f = FindField(name);
  if (!f) DatabaseError(Format(kFieldNotFound, {std::string(name)}));
  return f;
}

// The dataset takes ownership only of a field without an owner component; an owned one is left to
// its owner and must not end up in ownedFields_, or it would be freed twice.
void TDataSet::AddField(TField* field) {
  field->DataSet = this;
  if (!field->Owner()) ownedFields_.emplace_back(field);
  fields_.push_back(field);
  if (field->Calculated()) defaultFields_ = false;
}

// Picks the field class for a definition. The new field has no owner, so the caller must take it
// over, as CreateFields does through ownedFields_.
TField* TDataSet::NewField(const TDataSetFieldDef& def) {
  switch (def.DataType) {
    case ftBlob: case ftGraphic: case ftTypedBinary: case ftParadoxOle: case ftDBaseOle: case ftOraBlob:
      return create<TBlobField>(nullptr);
    case ftMemo: case ftFmtMemo: case ftWideMemo: case ftOraClob: return create<TMemoField>(nullptr);
    case ftVariant: return create<TVariantField>(nullptr);
    default: return create<TField>(nullptr);
  }
}

void TDataSet::CreateFields() {
  for (const TDataSetFieldDef& def : FieldDefs) {
    TField* f = NewField(def);
    f->FieldName = def.Name;
    f->DataType = def.DataType;
    f->Size = def.Size;
    f->Precision = def.Precision;
    f->FieldNo = def.FieldNo;
    f->Required = def.Required;
    f->ReadOnly = (def.Attributes & qrAttr(faReadonly)) != 0;
    f->FieldKind = def.InternalCalcField ? fkInternalCalc : fkData;
    f->DataSet = this;
    ownedFields_.emplace_back(f);
    fields_.push_back(f);
    // defaultFieldList_ records which fields were made from definitions, so that DestroyFields
    // removes these and leaves those added through AddField.
    defaultFieldList_.push_back(f);
  }
}

void TDataSet::DestroyFields() {
  for (TField* f : defaultFieldList_) {
    // Taken out of fields_ before the owning entry is erased, because that erase frees the field
    // and would leave a dangling pointer in the list.
    fields_.erase(std::remove(fields_.begin(), fields_.end(), f), fields_.end());
    for (auto it = ownedFields_.begin(); it != ownedFields_.end(); ++it)
      if (it->get() == f) {
        ownedFields_.erase(it);
        break;
      }
  }
  defaultFieldList_.clear();
}

// Lays the calculated fields out one after another, each with one byte more than its data. An
// integer followed by an ftString of size 10 gets offsets 0 and 5, and the total is 5 + 12 = 17.
// Unbinding just resets the total to 0.
void TDataSet::BindFields(bool binding) {
  calcFieldsSize_ = 0;
  for (TField* f : fields_) {
    if (!binding || !f->Calculated()) continue;
    f->Offset = calcFieldsSize_;
    calcFieldsSize_ += f->DataSize() + 1;
  }
}

int32_t TDataSet::FieldBufferSize(const TField* field) const { return field->DataSize(); }

// The base offers no blob access, so callers have to handle a null stream.
qrOwned<TStream> TDataSet::CreateBlobStream(TField*, TBlobStreamMode) { return nullptr; }

// Null only while no buffers are allocated. An open but empty dataset still answers buffer 0, so
// check recordCount_ before treating the content as a record.
uint8_t* TDataSet::ActiveBuffer() const {
  return buffers_.empty() ? nullptr : buffers_[static_cast<size_t>(activeRecord_)];
}

// Entering a state starts with modified_ cleared. Setting the same state again does nothing, so it
// sends no event and leaves modified_ as it is.
void TDataSet::SetState(TDataSetState value) {
  if (state_ == value) return;
  state_ = value;
  modified_ = false;
  DataEvent(deUpdateState, 0);
}

void TDataSet::DataEvent(TDataEvent event, intptr_t info) {
  if (event == deFieldChange) {
    auto* f = reinterpret_cast<TField*>(info);
    // Only data and internally calculated fields mark the record as modified. That flag later
    // decides in CheckBrowseMode between Post and Cancel.
    if (f && (f->FieldKind == fkData || f->FieldKind == fkInternalCalc)) modified_ = true;
    if (f) f->Change();
    // Runs after the field's own change handler, so the calculated fields see what that handler
    // set, and before the sources are told, so they show the new results.
    if (state_ != dsSetKey && AutoCalcFields && calcFieldsSize_ > 0) GetCalcFields(ActiveBuffer());
  }
  // Disabled sources still get deUpdateState, since they have to keep track of their own state.
  for (TDataSource* s : std::vector<TDataSource*>(sources_))
    if (s->Enabled || event == deUpdateState) s->DataEvent(event, info);
}

// Recalculates one record. state_ is assigned directly and not through SetState, because this
// switch is temporary: it must send no events and must not clear modified_. Both saved values are
// restored on an exception too, as calculations can be nested.
void TDataSet::GetCalcFields(uint8_t* buffer) {
  if (!buffer || (calcFieldsSize_ == 0 && !OnCalcFields)) return;
  TDataSetState saved = state_;
  uint8_t* savedBuffer = calcBuffer_;
  state_ = dsCalcFields;
  calcBuffer_ = buffer;
  try {
    // Old results are cleared first, so values from a record that used this buffer earlier cannot
    // remain when the handler skips a field.
    ClearCalcFields(buffer);
    if (AutoCalcFields) DoOnCalcFields();
  } catch (...) {
    state_ = saved;
    calcBuffer_ = savedBuffer;
    throw;
  }
  state_ = saved;
  calcBuffer_ = savedBuffer;
}

// Reads fields from a given buffer instead of the active one. The state is switched again for the
// callback, because GetCalcFields has already restored it on return.
void TDataSet::ReadCalculated(uint8_t* buffer, const std::function<void()>& read) {
  GetCalcFields(buffer);
  TDataSetState saved = state_;
  uint8_t* savedBuffer = calcBuffer_;
  state_ = dsCalcFields;
  calcBuffer_ = buffer;
  try {
    read();
  } catch (...) {
    state_ = saved;
    calcBuffer_ = savedBuffer;
    throw;
  }
  state_ = saved;
  calcBuffer_ = savedBuffer;
}

// ---------------------------------------------------------------------------
// Dataset: opening and closing

void TDataSet::SetActive(bool value) {
  if (value == Active()) return;
  if (value) {
    Fire(BeforeOpen);
    SetState(dsOpening);
    try {
      OpenCursor(false);
    } catch (...) {
      // A failed open goes back to inactive first, then frees whatever was set up. CloseCursor
      // copes with a cursor that never opened.
      SetState(dsInactive);
      CloseCursor();
      throw;
    }
    // A source that ran without giving records (a statement without a
    // result set) leaves the dataset closed.
    if (!IsCursorOpen()) {
      SetState(dsInactive);
      CloseCursor();
      return;
    }
    SetState(dsBrowse);
    DoAfterOpen();
    // An empty dataset has no record to scroll to, so the event is skipped.
    if (recordCount_ > 0) DoAfterScroll();
  } else {
    if (!IsDestroying()) DoBeforeClose();
    // The state changes before the buffers go, so links learn that the dataset is closed before
    // the rows they show are freed.
    SetState(dsInactive);
    CloseCursor();
    if (!IsDestroying()) Fire(AfterClose);
  }
}

void TDataSet::OpenCursor(bool infoQuery) {
  if (infoQuery) {
    InternalInitFieldDefs();
    return;
  }
  // Has to be read before InternalOpen, since any fields created during the open would make the
  // list non-empty.
  defaultFields_ = fields_.empty();
  InternalOpen();
  // Needs an open cursor, so it follows InternalOpen. The state is still dsOpening, which keeps
  // UpdateBufferCount from reading records; GetNextRecords does that below.
  UpdateBufferCount();
  ClearBuffers();
  GetNextRecords();
  // Reading the first record cleared bof_, but an opened dataset stands at its beginning.
  bof_ = true;
}

void TDataSet::CloseCursor() {
  SetBlockReadSize(0);
  ClearBuffers();
  SetBufListSize(0);
  // Zeroed so that the next open sees a different count in UpdateBufferCount and allocates buffers
  // again.
  bufferCount_ = 0;
  if (IsCursorOpen()) InternalClose();
}

void TDataSet::SetBufListSize(int32_t count) {
  if (count < 0) count = 0;
  const auto n = static_cast<size_t>(count);
  while (buffers_.size() > n) {
    uint8_t* b = buffers_.back();
    buffers_.pop_back();
    FreeRecordBuffer(b);
  }
  while (buffers_.size() < n) buffers_.push_back(AllocRecordBuffer());
}

// For a change of record layout: all buffers are freed before relayout runs, so none of the old
// size survives. The window is empty afterwards and the caller has to fill it again. The extra
// buffer is the spare that UpdateBufferCount also keeps.
void TDataSet::RebuildBuffers(const std::function<void()>& relayout) {
  const int32_t count = bufferCount_;
  ClearBuffers();
  SetBufListSize(0);
  relayout();
  SetBufListSize(count + 1);
}

void TDataSet::UpdateBufferCount() {
  if (!IsCursorOpen()) return;
  // The largest request of any link wins, with at least one row. Links asking for 1 and 12 rows
  // give a window of 12 and 13 buffers, the last being the spare that record reads go into.
  int32_t wanted = 1;
  for (TDataSource* s : sources_)
    for (TDataLink* l : s->links_) wanted = std::max(wanted, l->BufferCount());
  if (wanted == bufferCount_) return;
  SetBufListSize(wanted + 1);
  bufferCount_ = wanted;
  if (recordCount_ > wanted) recordCount_ = wanted;
  if (activeRecord_ >= wanted) activeRecord_ = wanted - 1;
  CursorPosChanged();
  // A larger window is filled at once while browsing. In other states, such as opening, no records
  // are read here.
  if (state_ == dsBrowse && recordCount_ > 0) GetNextRecords();
}

void TDataSet::SetBlockReadSize(int32_t value) {
  if (value > 0) {
    CheckActive();
    SetState(dsBlockRead);
  } else if (state_ == dsBlockRead) {
    SetState(dsBrowse);
  }
  blockReadSize_ = value;
}

// ---------------------------------------------------------------------------
// Dataset: the record window

void TDataSet::ClearBuffers() {
  recordCount_ = 0;
  activeRecord_ = 0;
  // -1 means that the engine cursor matches no row of the window, so the next SetCurrentRecord has
  // to position it. The buffers stay allocated. Both bof_ and eof_ being true is the mark of an
  // empty dataset.
  currentRecord_ = -1;
  bof_ = eof_ = true;
}

void TDataSet::ActivateBuffers() {
  // Starts a window of one record, which the caller has already put into buffer 0.
  recordCount_ = 1;
  activeRecord_ = 0;
  currentRecord_ = 0;
  bof_ = eof_ = false;
}

// Moves a pointer and copies no record data; the buffers in between shift by one. Moving 0 to 3
// turns A B C D into B C D A. Both indexes must lie within buffers_, spare included.
void TDataSet::MoveBuffer(int32_t from, int32_t to) {
  if (from == to) return;
  uint8_t* b = buffers_[static_cast<size_t>(from)];
  buffers_.erase(buffers_.begin() + from);
  buffers_.insert(buffers_.begin() + to, b);
}

// Puts the engine cursor on a row of the window and does nothing if it is there already. Rows
// flagged bfBOF or bfEOF have no stored record, so they stand for the two ends. currentRecord_ is
// set last, so a failed move does not claim the new position.
void TDataSet::SetCurrentRecord(int32_t index) {
  if (currentRecord_ == index) return;
  if (!uniDirectional_) {
    uint8_t* b = buffers_[static_cast<size_t>(index)];
    switch (GetBookmarkFlag(b)) {
      case bfCurrent: case bfInserted: InternalSetToRecord(b); break;
      case bfBOF: InternalFirst(); break;
      case bfEOF: InternalLast(); break;
    }
  }
  currentRecord_ = index;
}

void TDataSet::UpdateCursorPos() {
  if (recordCount_ > 0) SetCurrentRecord(activeRecord_);
}

bool TDataSet::GetNextRecord() {
  TGetMode mode = gmNext;
  if (recordCount_ > 0) {
    SetCurrentRecord(recordCount_ - 1);
    // When the last row is the one being inserted and carries a bookmark, the cursor stands on the
    // record that follows it. Reading with gmNext would skip that record, so it is read as the
    // current one.
    if (state_ == dsInsert && currentRecord_ == activeRecord_ && GetBookmarkFlag(ActiveBuffer()) == bfCurrent)
      mode = gmCurrent;
  }
  // The record goes into the spare buffer behind the window, so a failed read leaves the visible
  // rows intact.
  if (GetRecord(buffers_[static_cast<size_t>(recordCount_)], mode, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  if (recordCount_ == 0) {
    ActivateBuffers();
  } else if (recordCount_ < bufferCount_) {
    ++recordCount_;
  } else {
    // The window is full: the first row moves to the end and becomes the new spare. With three
    // rows, A B C and the new D turn into B C D, and A's buffer is reused. activeRecord_ is not
    // adjusted; the caller decides.
    MoveBuffer(0, recordCount_);
  }
  currentRecord_ = recordCount_ - 1;
  return true;
}

bool TDataSet::GetPriorRecord() {
  CheckBiDirectional();
  if (recordCount_ > 0) SetCurrentRecord(0);
  if (GetRecord(buffers_[static_cast<size_t>(recordCount_)], gmPrior, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  if (recordCount_ == 0) {
    ActivateBuffers();
  } else {
    // The new record rotates from the spare buffer to the top. If there is room, the active index
    // grows by one to stay on the same record; if the window is full, the last row becomes the
    // spare.
    MoveBuffer(recordCount_, 0);
    if (recordCount_ < bufferCount_) {
      ++recordCount_;
      ++activeRecord_;
    }
  }
  currentRecord_ = 0;
  return true;
}

// Reads until the window is full or no record follows, and answers how many were added.
int32_t TDataSet::GetNextRecords() {
  int32_t n = 0;
  while (recordCount_ < bufferCount_ && GetNextRecord()) ++n;
  return n;
}

int32_t TDataSet::GetPriorRecords() {
  int32_t n = 0;
  while (recordCount_ < bufferCount_ && GetPriorRecord()) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Dataset: navigation

void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalFirst();
    // In block-read mode the cursor is only repositioned and the window stays empty.
    if (state_ != dsBlockRead) {
      GetNextRecord();
      GetNextRecords();
    }
  } catch (...) {
    bof_ = true;
    DataEvent(deDataSetChange, 0);
    throw;
  }
  // Set after reading, because ActivateBuffers clears it for the first record. Last does the same
  // with eof_.
  bof_ = true;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBiDirectional();
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    InternalLast();
    // The first record read becomes row 0; each further one is put above it and moves
    // activeRecord_ along, so the last record stays active.
    GetPriorRecord();
    GetPriorRecords();
  } catch (...) {
    eof_ = true;
    DataEvent(deDataSetChange, 0);
    throw;
  }
  eof_ = true;
  DataEvent(deDataSetChange, 0);
  DoAfterScroll();
}

void TDataSet::Next() {
  if (blockReadSize_ > 0)
    BlockReadNext();
  else
    MoveBy(1);
}

void TDataSet::Prior() { MoveBy(-1); }

// Answers the number of records really moved, negative when going back. With three records and the
// first one active, MoveBy(5) answers 2 and sets eof_. The end flags are set by a failed step, so
// standing on the last record does not by itself mean eof_.
int32_t TDataSet::MoveBy(int32_t distance) {
  CheckBrowseMode();
  int32_t moved = 0;
  DoBeforeScroll();
  if ((distance > 0 && !eof_) || (distance < 0 && !bof_)) {
    bof_ = eof_ = false;
    try {
      while (distance > 0) {
        // Moves within the window as long as it can; only at its edge is a record read.
        if (activeRecord_ < recordCount_ - 1) {
          ++activeRecord_;
        } else if (GetNextRecord()) {
          activeRecord_ = recordCount_ - 1;
        } else {
          eof_ = true;
          break;
        }
        --distance;
        ++moved;
      }
      while (distance < 0) {
        if (activeRecord_ > 0) {
          --activeRecord_;
        } else if (GetPriorRecord()) {
          activeRecord_ = 0;
        } else {
          bof_ = true;
          break;
        }
        ++distance;
        --moved;
      }
    } catch (...) {
      DataEvent(deDataSetChange, 0);
      throw;
    }
    DataEvent(deDataSetScroll, moved);
    DoAfterScroll();
  }
  return moved;
}

// Rebuilds the window around the record at the engine cursor, so the caller must have positioned
// the cursor first. With rmExact that very record has to exist; otherwise the next one, then the
// prior one, takes its place. If all three fail, the dataset is treated as empty.
void TDataSet::Resync(TResyncModes mode) {
  if (uniDirectional_) return;
  uint8_t* spare = buffers_[static_cast<size_t>(recordCount_)];
  if (mode & rmExact) {
    CursorPosChanged();
    if (GetRecord(spare, gmCurrent, true) != grOK) DatabaseError(kRecordNotFound);
  } else if (GetRecord(spare, gmCurrent, false) != grOK && GetRecord(spare, gmNext, false) != grOK &&
             GetRecord(spare, gmPrior, false) != grOK) {
    ClearBuffers();
    DataEvent(deDataSetChange, 0);
    return;
  }
  // How many rows to put above the record: half the window when centring, 5 for a window of 11,
  // else as many as before, so the record keeps its place on screen.
  int32_t count = (mode & rmCenter) ? (bufferCount_ - 1) / 2 : activeRecord_;
  MoveBuffer(recordCount_, 0);
  ActivateBuffers();
  try {
    while (count > 0 && GetPriorRecord()) --count;
    GetNextRecords();
    // Near the end of the data the rows below may not fill the window, so the rest is filled from
    // above.
    GetPriorRecords();
  } catch (...) {
    DataEvent(deDataSetChange, 0);
    throw;
  }
  activeRecord_ = std::min(activeRecord_, recordCount_ - 1);
  DataEvent(deDataSetChange, 0);
}

void TDataSet::Refresh() {
  CheckBrowseMode();
  DoBeforeRefresh();
  // Puts the cursor on the active record first, so that Resync finds the same place after the
  // refresh.
  UpdateCursorPos();
  InternalRefresh();
  Resync({});
  Fire(AfterRefresh);
}

// The base does not know the count; -1 says so and must not be taken for an empty dataset.
int32_t TDataSet::GetRecordCount() { return -1; }

// Empty when there is no record or the active row is not a stored one, such as a row being
// inserted. Callers test for that, as Insert does.
TBookmark TDataSet::GetBookmark() {
  TBookmark b;
  if ((state_ == dsBrowse || state_ == dsEdit || state_ == dsInsert) && recordCount_ > 0 &&
      GetBookmarkFlag(ActiveBuffer()) == bfCurrent) {
    b.resize(static_cast<size_t>(BookmarkSize()));
    GetBookmarkData(ActiveBuffer(), b.data());
  }
  return b;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  CheckBrowseMode();
  DoBeforeScroll();
  InternalGotoBookmark(bookmark.empty() ? nullptr : bookmark.data());
  // The bookmarked record must still exist: rmExact raises an error instead of settling on a
  // neighbour.
  Resync(rmExact | rmCenter);
  DoAfterScroll();
}

// ---------------------------------------------------------------------------
// Dataset: editing

void TDataSet::CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& errorEvent) {
  // Repeats until the operation succeeds or the error handler gives up. Without a handler the
  // action stays daFail and the error goes to the caller; daAbort replaces it with EAbort; any
  // other action tries again.
  for (;;) {
    try {
      // Repeated for each attempt, because the failed operation or the handler may have moved the
      // cursor.
      UpdateCursorPos();
      operation();
      return;
    } catch (EDatabaseError& e) {
      TDataAction action = daFail;
      if (errorEvent) errorEvent(this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) throw EAbort(kAborted);
    }
  }
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode, 0);
  switch (state_) {
    case dsEdit: case dsInsert:
      // Must come before the test of modified_: it makes the controls write their pending input
      // into the fields, which can set the flag. An edit without changes is cancelled and not
      // posted.
      UpdateRecord();
      if (modified_) Post();
      else Cancel();
      break;
    case dsSetKey: Post(); break;
    default: break;
  }
}

void TDataSet::UpdateRecord() {
  if (state_ != dsEdit && state_ != dsInsert && state_ != dsSetKey) DatabaseError(kNotEditing);
  DataEvent(deUpdateRecord, 0);
}

void TDataSet::InitRecord(uint8_t* buffer) {
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  SetBookmarkFlag(buffer, bfInserted);
}

void TDataSet::Edit() {
  if (state_ == dsEdit || state_ == dsInsert) return;
  // An empty dataset has nothing to edit, so editing starts a new record.
  if (recordCount_ == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  if (!GetCanModify()) DatabaseError(kReadOnlyDataSet);
  DoBeforeEdit();
  // The state changes to dsEdit only after InternalEdit has succeeded, so a refused edit leaves
  // the dataset browsing.
  CheckOperation([this] { InternalEdit(); }, OnEditError);
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange, 0);
  Fire(AfterEdit);
}

void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  if (!GetCanModify()) DatabaseError(kReadOnlyDataSet);
  DoBeforeInsert();
  DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
  SetState(dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    // If the new-record handler fails, the dataset returns to browsing, and Resync rebuilds the
    // window without the unfinished row.
    UpdateCursorPos();
    SetState(dsBrowse);
    Resync({});
    throw;
  }
  // Defaults set by the new-record handler do not count as changes, so a new row that the user
  // leaves untouched is cancelled and not posted.
  modified_ = false;
  DataEvent(deDataSetChange, 0);
  Fire(AfterInsert);
  DoAfterScroll();
}

void TDataSet::Insert() {
  BeginInsertAppend();
  // Taken before the buffers move, because afterwards the active row is the new one.
  TBookmark oldCurrent = GetBookmark();
  // The spare buffer becomes the active row and pushes the current one down: with B active, A B C
  // becomes A new B C. In a full window the last row drops out and is the next spare.
  MoveBuffer(recordCount_, activeRecord_);
  uint8_t* b = ActiveBuffer();
  InitRecord(b);
  if (recordCount_ == 0) {
    SetBookmarkFlag(b, bfBOF);
  } else if (!oldCurrent.empty()) {
    // The new row carries the bookmark of the record it was put in front of, which ties it to a
    // place in the data.
    SetBookmarkData(b, oldCurrent.data());
  }
  if (recordCount_ < bufferCount_) ++recordCount_;
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  uint8_t* b = buffers_[0];
  InitRecord(b);
  // Marks the row as standing behind the last record, so GetPriorRecords first sends the cursor to
  // the end and then fills the rows above from there.
  SetBookmarkFlag(b, bfEOF);
  recordCount_ = 1;
  bof_ = false;
  GetPriorRecords();
  InternalLast();
  // InternalLast has moved the cursor away from the rows just read, so the remembered position no
  // longer holds.
  currentRecord_ = -1;
  EndInsertAppend();
}

void TDataSet::Post() {
  UpdateRecord();
  // UpdateRecord also admits dsSetKey, but in that state there is no record to store here.
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforePost();
  // If posting fails for good, the exception leaves the state unchanged, so the user's input stays
  // and can be corrected.
  CheckOperation([this] { InternalPost(); }, OnPostError);
  SetState(dsBrowse);
  Resync({});
  Fire(AfterPost);
}

void TDataSet::Cancel() {
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeCancel();
  // Puts the cursor back on the active row, from which Resync rebuilds the window once the edit is
  // dropped.
  UpdateCursorPos();
  InternalCancel();
  SetState(dsBrowse);
  Resync({});
  Fire(AfterCancel);
}

void TDataSet::Delete() {
  CheckActive();
  // A row that is still being inserted is not stored yet, so deleting it amounts to cancelling.
  if (state_ == dsInsert || state_ == dsSetKey) {
    Cancel();
    return;
  }
  if (recordCount_ == 0) DatabaseError(kEmpty);
  DataEvent(deCheckBrowseMode, 0);
  DoBeforeDelete();
  DoBeforeScroll();
  CheckOperation([this] { InternalDelete(); }, OnDeleteError);
  SetState(dsBrowse);
  // The deleted record cannot be read again, so Resync moves on to the next one, or to the prior
  // one if the last was deleted.
  Resync({});
  Fire(AfterDelete);
  DoAfterScroll();
}

}  // namespace qr
