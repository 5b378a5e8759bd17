#include "dictionary/qrsdDefaultValueEngine.h"
#include "foundation/consistency_check.h"
#include "foundation/little_endian.h"
#include "foundation/value_conversion.h"
#include <chrono>
#include <cstring>
#include <ctime>
#include <new>
#include <uuid/uuid.h>

namespace qr {

namespace {

using FT = TqrFieldType;

size_t FieldSize(const TqrFieldDescriptor& field) { return field.fdLength > 0 ? static_cast<size_t>(field.fdLength) : 0; }

}  // namespace

TDateTime qrSystemNow() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  const int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count() + int64_t{local.tm_gmtoff} * 1000;
  return static_cast<double>(ms) / 86400000.0 + 25569.0;  // 25569: 1970-01-01 as a TDateTime
}

// ---- engines -----------------------------------------------------------------------

void TqrBaseDefaultValueEngine::Create(const TqrBaseDefaultValueDescriptor& descriptor, IqrRuleCursor* cursor) {
  descriptor_ = &descriptor;
  field_ = descriptor.GetFieldDescriptor();
  cursor_ = cursor;
  // A default outside a field has nothing to fill: the dictionary never
  // hands one out.
  QR_CHECK(field_ != nullptr, "qrsdDefaultValueEngine");
}

TqrBaseDefaultValueEngine* TqrBaseDefaultValueEngine::CreateForDescriptor(const TqrBaseDefaultValueDescriptor& descriptor,
                                                                          IqrRuleCursor* cursor) {
  const std::string name = qrDescriptorToEngineName(descriptor.ClassName());
  const ClassInfo& cls = qrFindEngineClass<TqrBaseDefaultValueEngine>(name, "DefaultValue");
  if (!cls.factory || !cls.InheritsFrom(StaticClass()))
    throw EqrBaseDefaultValueEngineException(qrErrUnsupportedEngine, "Unknown %s engine: \"%s\"", {"DefaultValue", name});
  qrOwned<TqrBaseDefaultValueEngine> engine(static_cast<TqrBaseDefaultValueEngine*>(cls.factory()));
  engine->Create(descriptor, cursor);
  return engine.release();
}

bool TqrConstDefaultValueEngine::GetValue(uint8_t* field) {
  const auto& descriptor = static_cast<const TqrConstDefaultValueDescriptor&>(*GetDescriptor());
  TqrFieldDescriptor& f = *GetFieldDescriptor();
  std::vector<uint8_t> bytes;
  try {
    // Brings the stored value to the field's present shape first.
    bytes = descriptor.GetValueBytes();
  } catch (const EqrBaseException& e) {
    if (e.ErrorCode != qrErrInvalidFieldTransformation) throw;
    bytes.clear();
  }
  // A value that did not convert, or whose length is not the field's, would
  // put bytes of another shape into the record.
  if (bytes.size() != FieldSize(f))
    throw EqrConstDefaultValueEngineException(qrErrInvalidFieldTransformation,
                                              "The default value of field \"%s\" does not fit the field: %s",
                                              {f.GetName(), qrOriginMarker});
  if (!bytes.empty()) std::memcpy(field, bytes.data(), bytes.size());
  return true;
}

bool TqrCurrentDateTimeDefaultValueEngine::GetValue(uint8_t* field) {
  const FT type = GetFieldDescriptor()->FieldType();
  if (type != FT::qrtDate && type != FT::qrtTime && type != FT::qrtDateTime) return true;
  const TDateTime now = GetCursor() ? GetCursor()->GetRuleNow() : qrSystemNow();
  TTimeStamp stamp;
  if (!TryDateTimeToTimeStamp(now, stamp)) return false;
  switch (type) {
    case FT::qrtDate:
      qrStoreLE<int32_t>(field, stamp.Date);
      break;
    case FT::qrtTime:
      qrStoreLE<int32_t>(field, stamp.Time);
      break;
    default:
      qrStoreLE<double>(field, TimeStampToMSecs(stamp));
      break;
  }
  return true;
}

void TqrCurrentUserDefaultValueEngine::Create(const TqrBaseDefaultValueDescriptor& descriptor, IqrRuleCursor* cursor) {
  TqrBaseDefaultValueEngine::Create(descriptor, cursor);
  TqrFieldDescriptor& f = *GetFieldDescriptor();
  value_.assign(FieldSize(f), 0);
  const std::string user = cursor ? cursor->GetRuleUserName() : std::string();
  if (user.empty()) return;
  // A name longer than the field is cut to fit rather than refusing every
  // cursor on the table.
  qrVariantToFieldFmt(qrDefaultFormatSettings(), f.FieldType(), f.GetStorageCodePage(), f.fdUnits, f.fdDecPl,
                      Variant(user), value_.data(), value_.size(), true);
}

bool TqrCurrentUserDefaultValueEngine::GetValue(uint8_t* field) {
  // The field may have been resized since the engine was made; never write
  // past its present length.
  const size_t n = std::min(value_.size(), FieldSize(*GetFieldDescriptor()));
  if (n > 0) std::memcpy(field, value_.data(), n);
  return true;
}

bool TqrAutoGuidDefaultValueEngine::GetValue(uint8_t* field) {
  if (FieldSize(*GetFieldDescriptor()) < 16) return false;
  uuid_t id;
  uuid_generate_random(id);
  // The generator's bytes are in network order; a stored GUID keeps its
  // first three groups little-endian.
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) field[i] = id[order[i]];
  return true;
}

bool TqrEmptyDefaultValueEngine::GetValue(uint8_t* field) {
  std::memset(field, 0, FieldSize(*GetFieldDescriptor()));
  return true;
}

// ---- handler -----------------------------------------------------------------------

TqrDefaultValueHandler* TqrDefaultValueHandler::CreateIfNeeded(TqrFieldsDescriptor& fields, TqrRuleSide side,
                                                               IqrRuleCursor* cursor) {
  qrOwned<TqrDefaultValueHandler> handler(create<TqrDefaultValueHandler>());
  handler->Build(fields, side, cursor);
  if (handler->engines_.empty()) return nullptr;
  return handler.release();
}

void TqrDefaultValueHandler::Build(TqrFieldsDescriptor& fields, TqrRuleSide side, IqrRuleCursor* cursor) {
  fields_ = &fields;
  slots_.assign(static_cast<size_t>(fields.Count()), nullptr);
  for (int32_t i = 0; i < fields.Count(); ++i) {
    const TqrBaseDefaultValueDescriptor* d = fields.GetField(i)->GetDefaultValueDescriptor();
    if (!d || (d->GetApplyAt() & qrApplyAtOf(side)) == 0) continue;
    engines_.emplace_back(TqrBaseDefaultValueEngine::CreateForDescriptor(*d, cursor));
    slots_[static_cast<size_t>(i)] = engines_.back().get();
    if (d->GetApplyOnInsert()) (d->GetOverwriteNonNull() ? insertAlways_ : insertWhenNull_).push_back(i);
    if (d->GetApplyOnModify()) (d->GetOverwriteNonNull() ? modifyAlways_ : modifyWhenNull_).push_back(i);
  }
}

TqrBaseDefaultValueEngine* TqrDefaultValueHandler::GetFieldEngine(int32_t number) const {
  return number >= 0 && static_cast<size_t>(number) < slots_.size() ? slots_[static_cast<size_t>(number)] : nullptr;
}

void TqrDefaultValueHandler::Fill(int32_t number, uint8_t* record) {
  // The field's bytes whether it is null or not (GetFieldPointer answers
  // null for a null field).
  uint8_t* field = record + fields_->GetField(number)->fdOffset;
  const bool written = slots_[static_cast<size_t>(number)]->GetValue(field);
  // Setting a field null also zeroes whatever a failed engine left there.
  fields_->SetFieldNull(number, record, !written);
}

void TqrDefaultValueHandler::Apply(const std::vector<int32_t>& whenNull, const std::vector<int32_t>& always,
                                   uint8_t* record) {
  // The fields descriptor must not have lost fields since the handler was
  // built: the slots are by field number.
  QR_CHECK(fields_->Count() == static_cast<int32_t>(slots_.size()), "qrsdDefaultValueEngine");
  for (int32_t n : whenNull)
    if (fields_->IsFieldNull(n, record)) Fill(n, record);
  for (int32_t n : always) Fill(n, record);
}

void TqrDefaultValueHandler::ApplyInsertDefaults(uint8_t* record) { Apply(insertWhenNull_, insertAlways_, record); }

void TqrDefaultValueHandler::ApplyModifyDefaults(uint8_t* record) { Apply(modifyWhenNull_, modifyAlways_, record); }

void TqrDefaultValueHandler::BeforeDestruction() {
  // Engines go last first, as owners free what they own.
  while (!engines_.empty()) engines_.pop_back();
  TqrObject::BeforeDestruction();
}

}  // namespace qr
