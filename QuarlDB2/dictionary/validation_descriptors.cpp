/*
 * Describes validation rules and the lists that own them: creating, checking, comparing and
 * streaming them. A rule finds its field through its owners, and the minimum/maximum rule takes
 * the length of its bounds from that field, so it must be placed under the field before its body
 * is read. Each level writes its own body version after the body of its base, and reading follows
 * the same order. Public changes pass CheckModifiable first; reading and destruction go around it
 * through StoreApplyAt, the key field slot and FreeValidations. Validate may also complete a rule
 * by giving it a default key field.
 */
#include "dictionary/validation_descriptors.h"

#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "dictionary/stream_helpers.h"

namespace qr {

using namespace dictionary_stream;

// ---- base ------------------------------------------------------------------------------

void TqrBaseFieldValidationDescriptor::Create(TqrObject* owner, const std::string& name) {
  // The name is checked before anything is stored, so a bad one leaves the rule unchanged and
  // outside the owner.
  qrCheckItemName<EqrBaseFieldValidationDescriptorException>(name, qrErrInvalidName, false, true);
  name_ = name;
  applyAt_ = qrApplyAtServer;
  TqrDictionaryItem::Create(owner);
}

void TqrBaseFieldValidationDescriptor::SetApplyAt(TqrApplyAt value) {
  CheckModifiable();
  // StoreApplyAt only masks and stores; the permission check is made here so that ReadFrom can use
  // the same store without it.
  StoreApplyAt(value);
}

TqrFieldDescriptor* TqrBaseFieldValidationDescriptor::FindFieldDescriptor() const {
  // The cast only lets const methods call FindRelatedOf; the result goes back to them as a pointer
  // they may write through.
  return const_cast<TqrBaseFieldValidationDescriptor*>(this)->FindRelatedOf<TqrFieldDescriptor>();
}

void TqrBaseFieldValidationDescriptor::CheckFieldType() const {
  const TqrFieldDescriptor* field = FindFieldDescriptor();
  // A rule in the record-level list has no single field, so there is no type to refuse.
  if (!field) return;
  const int type = static_cast<int>(field->FieldType());
  // The range test must come before the shift, which is undefined for a negative count or for 32
  // and more. Type 5, for example, tests bit 0x20 of the mask.
  if (type >= 0 && type < 32 && (GetUnsupportedTypes() & (uint32_t{1} << type)) != 0)
    RaiseError(qrErrInvalidFieldDescriptor, "\"%s\" is not supported for field type \"%s\"",
               {ClassName(), qrFieldTypeEnumName(field->FieldType())});
}

void TqrBaseFieldValidationDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  qrCheckItemName<EqrBaseFieldValidationDescriptorException>(name_, qrErrInvalidName, false, true);
}

bool TqrBaseFieldValidationDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  // Compares through the virtual GetApplyAt, so a class that narrows the value is compared by what
  // it really applies, not by the stored bits.
  return TqrDictionaryItem::IsEqual(other) &&
         GetApplyAt() == static_cast<const TqrBaseFieldValidationDescriptor&>(other).GetApplyAt();
}

void TqrBaseFieldValidationDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  if (peerVersion < kLegacyPeer) RaiseError(qrErrIncompatibleVersion);
  writer.WriteInteger(int32_t{1});
  // The two sides travel as separate booleans, server first, so the stream does not depend on the
  // numbers of the enumeration.
  writer.WriteBoolean((GetApplyAt() & qrApplyAtServer) != 0);
  writer.WriteBoolean((GetApplyAt() & qrApplyAtClient) != 0);
}

void TqrBaseFieldValidationDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  // Read in two statements because the operands of "|" have no fixed order of evaluation, and the
  // two flags could be swapped if both reads stood in one expression.
  const bool server = reader.ReadBoolean();
  const bool client = reader.ReadBoolean();
  StoreApplyAt(static_cast<TqrApplyAt>((server ? qrApplyAtServer : 0) | (client ? qrApplyAtClient : 0)));
}

// ---- key field slot --------------------------------------------------------------------

TqrKeyFieldSlot::TqrKeyFieldSlot() = default;
TqrKeyFieldSlot::~TqrKeyFieldSlot() = default;

TqrKeyFieldDescriptor* TqrKeyFieldSlot::Replace(TqrDictionaryItem& owner, const ClassInfo* cls) {
  // The old key field is destroyed before the new one is made: pointers from an earlier Get or
  // Replace end here, and if making the new one raises, the slot stays empty.
  Free();
  keyField_ = qrMakeItemOfClass<TqrKeyFieldDescriptor>(cls ? *cls : TqrKeyFieldDescriptor::StaticClass(),
                                                       static_cast<TqrObject*>(&owner), qrKeyFieldOfParent);
  return keyField_.get();
}

void TqrKeyFieldSlot::Free() { keyField_.reset(); }

void TqrKeyFieldSlot::Write(TqrWriter& writer, int32_t peerVersion) const {
  WriteOptional(writer, keyField_.get(), peerVersion);
}

void TqrKeyFieldSlot::Read(TqrReader& reader, TqrDictionaryItem& owner) {
  // Emptied before the flag is read, so a stream without a key field also removes one that was
  // there.
  Free();
  if (!reader.ReadBoolean()) return;
  const ClassInfo& cls = ReadClass<TqrKeyFieldDescriptor>(reader, "KeyFieldDescriptor", owner);
  // The class comes first in the stream because the item must exist, owned by the rule, before it
  // can read its own body.
  Replace(owner, &cls)->ReadFrom(reader);
}

// ---- minimum / maximum -----------------------------------------------------------------

TqrKeyFieldDescriptor* TqrMinMaxValidationDescriptor::CreateKeyField(const ClassInfo* cls) {
  CheckModifiable();
  // The slot keeps ownership; the caller may set up the returned key field but must not free it.
  return keyField_.Replace(*this, cls);
}

void TqrMinMaxValidationDescriptor::SetBound(Bound& bound, Bound value) {
  CheckModifiable();
  // No value means removing the bound and needs no length check. For a field of length 4, a value
  // of 4 bytes is stored, while one of 5 raises and leaves the old bound as it was.
  if (value) {
    const TqrFieldDescriptor* field = FindFieldDescriptor();
    if (field && static_cast<int64_t>(value->size()) != field->fdLength) RaiseError(qrErrInvalidParameter);
  }
  bound = std::move(value);
}

void TqrMinMaxValidationDescriptor::SetMinimum(Bound value) { SetBound(minimum_, std::move(value)); }
void TqrMinMaxValidationDescriptor::SetMaximum(Bound value) { SetBound(maximum_, std::move(value)); }

TqrMinMaxValidationDescriptor::Bound TqrMinMaxValidationDescriptor::ValueBytes(const Variant& value) {
  // No bytes rather than zero bytes: SetBound then removes the bound, and no field is needed for
  // that.
  if (value.IsEmptyOrNull()) return std::nullopt;
  TqrFieldDescriptor* field = FindFieldDescriptor();
  // Only the field knows its native form, so a real value cannot be converted without one.
  if (!field) RaiseError(qrErrInvalidParameter);
  // The buffer has the length that SetBound demands and starts as zeros, so bytes the conversion
  // does not write have a fixed value when bounds are compared or streamed.
  std::vector<uint8_t> bytes(static_cast<size_t>(field->fdLength > 0 ? field->fdLength : 0), 0);
  field->VariantToData(bytes.data(), value);
  return bytes;
}

void TqrMinMaxValidationDescriptor::SetMinimumValue(const Variant& value) { SetMinimum(ValueBytes(value)); }
void TqrMinMaxValidationDescriptor::SetMaximumValue(const Variant& value) { SetMaximum(ValueBytes(value)); }

void TqrMinMaxValidationDescriptor::Validate() {
  TqrBaseFieldValidationDescriptor::Validate();
  // GetUnsupportedTypes is not overridden here, so fields with a type in qrBlobFieldTypes are
  // refused.
  CheckFieldType();
  if (const TqrFieldDescriptor* field = FindFieldDescriptor()) {
    // A field that changed its length since the bounds were stored would
    // have its bounds read past their end.
    if (minimum_ && static_cast<int64_t>(minimum_->size()) != field->fdLength)
      RaiseError(qrErrInvalidFieldDescriptor, "Minimum of \"%s\" does not fit field \"%s\"", {GetName(), field->GetName()});
    if (maximum_ && static_cast<int64_t>(maximum_->size()) != field->fdLength)
      RaiseError(qrErrInvalidFieldDescriptor, "Maximum of \"%s\" does not fit field \"%s\"", {GetName(), field->GetName()});
  }
  // A rule that never got a key field receives one of the default class, so GetKeyField is not
  // null after a successful Validate. This changes the rule itself, and with it what WriteTo
  // sends.
  if (!keyField_.Get()) keyField_.Replace(*this, nullptr);
  keyField_.Get()->Validate();
}

bool TqrMinMaxValidationDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrBaseFieldValidationDescriptor::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrMinMaxValidationDescriptor&>(other);
  // Bounds are compared byte by byte, not as values of the field. Two absent bounds are equal, but
  // an absent bound differs from one of no bytes.
  return minimum_ == o.minimum_ && maximum_ == o.maximum_ && qrItemsEqual(keyField_.Get(), o.keyField_.Get());
}

namespace {

// Writes a presence flag and the bare bytes without a length: for a field of length 4 that is the
// flag and 4 bytes. ReadBound has to take the same length from the field.
void WriteBound(TqrWriter& writer, const TqrMinMaxValidationDescriptor::Bound& bound) {
  writer.WriteBoolean(bound.has_value());
  if (bound && !bound->empty()) writer.Write(bound->data(), static_cast<int64_t>(bound->size()));
}

void ReadBound(TqrReader& reader, TqrMinMaxValidationDescriptor::Bound& bound, const TqrFieldDescriptor* field,
               const TqrDictionaryItem& item) {
  // Cleared first and assigned only after all bytes have arrived, so a failed read leaves no bound
  // instead of an old or half-filled one.
  bound.reset();
  if (!reader.ReadBoolean()) return;
  // A bound is as long as its field; outside a field nothing says how long.
  if (!field) item.RaiseError(qrErrStreamVersion);
  const size_t n = field->fdLength > 0 ? static_cast<size_t>(field->fdLength) : 0;
  // Compared with what the reader still holds before the buffer is allocated, so a stream that is
  // too short fails without reserving memory for the whole length.
  if (static_cast<int64_t>(n) > qrReaderBytesLeft(reader)) item.RaiseError(qrErrStreamVersion);
  std::vector<uint8_t> bytes(n);
  ReadRawBytes(reader, bytes.data(), n, item);
  bound = std::move(bytes);
}

}  // namespace

void TqrMinMaxValidationDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseFieldValidationDescriptor::WriteTo(writer, peerVersion);
  writer.WriteInteger(int32_t{1});
  WriteBound(writer, minimum_);
  WriteBound(writer, maximum_);
  keyField_.Write(writer, peerVersion);
}

void TqrMinMaxValidationDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseFieldValidationDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  // The field must already know its fdLength at this point; otherwise the bounds take the wrong
  // number of bytes and everything after them is read out of place.
  const TqrFieldDescriptor* field = FindFieldDescriptor();
  ReadBound(reader, minimum_, field, *this);
  ReadBound(reader, maximum_, field, *this);
  keyField_.Read(reader, *this);
}

void TqrMinMaxValidationDescriptor::BeforeDestruction() {
  // The key field was made with this rule as its owner, so it goes while the rule is still whole.
  keyField_.Free();
  TqrBaseFieldValidationDescriptor::BeforeDestruction();
}

// ---- no change -------------------------------------------------------------------------

TqrKeyFieldDescriptor* TqrNoChangeValidationDescriptor::CreateKeyField(const ClassInfo* cls) {
  CheckModifiable();
  return keyField_.Replace(*this, cls);
}

void TqrNoChangeValidationDescriptor::Validate() {
  TqrBaseFieldValidationDescriptor::Validate();
  // As with minimum and maximum, the types in qrBlobFieldTypes are refused; in a record-level list
  // there is no field and the check passes.
  CheckFieldType();
  // Fills in the default key field as the minimum/maximum rule does, so there is one to validate
  // on the next line.
  if (!keyField_.Get()) keyField_.Replace(*this, nullptr);
  keyField_.Get()->Validate();
}

bool TqrNoChangeValidationDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  return TqrBaseFieldValidationDescriptor::IsEqual(other) &&
         qrItemsEqual(keyField_.Get(), static_cast<const TqrNoChangeValidationDescriptor&>(other).keyField_.Get());
}

void TqrNoChangeValidationDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseFieldValidationDescriptor::WriteTo(writer, peerVersion);
  writer.WriteInteger(int32_t{1});
  // The key field is the only setting of this rule, so its body is the version and the optional
  // key field.
  keyField_.Write(writer, peerVersion);
}

void TqrNoChangeValidationDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseFieldValidationDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  keyField_.Read(reader, *this);
}

void TqrNoChangeValidationDescriptor::BeforeDestruction() {
  keyField_.Free();
  TqrBaseFieldValidationDescriptor::BeforeDestruction();
}

// ---- SQL check -------------------------------------------------------------------------

void TqrSqlCheckValidationDescriptor::SetApplyAt(TqrApplyAt value) {
  // Masks the value before storing it, so a request for both sides keeps the server alone.
  // GetApplyAt masks again because ReadFrom stores the sides from the stream without passing
  // through here.
  TqrBaseFieldValidationDescriptor::SetApplyAt(value & qrApplyAtServer);
}

void TqrSqlCheckValidationDescriptor::SetCheckCondition(const TqrWideString& condition) {
  CheckModifiable();
  condition_ = condition;
}

void TqrSqlCheckValidationDescriptor::SetErrorMessage(const std::string& message) {
  CheckModifiable();
  message_ = message;
}

bool TqrSqlCheckValidationDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  // The error message takes no part: two checks with the same condition and different messages are
  // equal.
  return TqrBaseFieldValidationDescriptor::IsEqual(other) &&
         condition_ == static_cast<const TqrSqlCheckValidationDescriptor&>(other).condition_;
}

void TqrSqlCheckValidationDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  TqrBaseFieldValidationDescriptor::WriteTo(writer, peerVersion);
  writer.WriteInteger(int32_t{1});
  writer.WriteWideString(condition_);
  writer.WriteString(message_);
}

void TqrSqlCheckValidationDescriptor::ReadFrom(TqrReader& reader) {
  TqrBaseFieldValidationDescriptor::ReadFrom(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  // The condition is a wide string and the message a narrow one; the order must stay that of
  // WriteTo.
  condition_ = reader.ReadWideString();
  message_ = reader.ReadString();
}

// ---- lists -----------------------------------------------------------------------------

TqrBaseFieldValidationDescriptor* TqrFieldValidationsDescriptor::AddValidation(const std::string& name,
                                                                              const ClassInfo* cls) {
  // All checks come before the item is made, so a refused call leaves the list as it was.
  CheckModifiable();
  qrCheckItemName<EqrBaseFieldValidationDescriptorException>(name, qrErrInvalidName, false, true);
  validations_.CheckNewKey(*this, name, qrErrNameNotUnique, "Duplicated validation descriptor name: %s");
  const ClassInfo& required = GetValidationClass();
  const ClassInfo& chosen = cls ? *cls : required;
  // The required class comes from the virtual GetValidationClass. The record-level list therefore
  // refuses a minimum/maximum rule, which does not descend from TqrBaseFieldsValidationDescriptor.
  if (!chosen.InheritsFrom(required))
    RaiseError(qrErrInvalidParameter, "%s.AddValidation: aClass must be of type %s but is of type %s",
               {ClassName(), required.Name(), chosen.Name()});
  // The list owns the new rule; the returned pointer ends when the rule is removed or the list is
  // cleared or read again.
  return validations_.Add(
      qrMakeItemOfClass<TqrBaseFieldValidationDescriptor>(chosen, static_cast<TqrObject*>(this), name));
}

int32_t TqrFieldValidationsDescriptor::FindValidation(std::string_view name) const {
  return validations_.Find(name);
}

void TqrFieldValidationsDescriptor::RemoveValidation(int32_t position) {
  // Comes before the range test, so even a call with a position out of range has to pass it.
  CheckModifiable();
  if (position < 0 || position >= Count()) return;
  validations_.Remove(static_cast<size_t>(position));
}

void TqrFieldValidationsDescriptor::ClearValidations() {
  CheckModifiable();
  FreeValidations();
}

// Has no permission check, unlike ClearValidations, because BeforeDestruction must empty the list
// whether or not the dictionary may be changed.
void TqrFieldValidationsDescriptor::FreeValidations() { validations_.Clear(); }

void TqrFieldValidationsDescriptor::Validate() {
  TqrDictionaryItem::Validate();
  // Rules read from a stream do not pass through AddValidation, so their names are compared with
  // each other here, before the rules validate themselves.
  validations_.CheckUniqueKeys(*this, "Duplicated validation descriptor name: %s");
  validations_.ValidateEach();
}

bool TqrFieldValidationsDescriptor::IsEqual(const TqrDictionaryItem& other) const {
  if (!TqrDictionaryItem::IsEqual(other)) return false;
  const auto& o = static_cast<const TqrFieldValidationsDescriptor&>(other);
  return validations_.Equals(o.validations_);
}

void TqrFieldValidationsDescriptor::WriteTo(TqrWriter& writer, int32_t peerVersion) const {
  WriteItemHeader(writer, peerVersion);
  if (peerVersion < kLegacyPeer) RaiseError(qrErrIncompatibleVersion);
  writer.WriteInteger(int32_t{1});
  // The count goes ahead of the entries because ReadFrom needs it to know how many to take.
  writer.WriteInteger(Count());
  validations_.WriteEntries(writer, peerVersion);
}

void TqrFieldValidationsDescriptor::ReadFrom(TqrReader& reader) {
  ReadItemHeader(reader);
  ExpectVersion(reader.ReadInteger(), 1, 1, *this);
  validations_.ReadEntries(
      reader, ReadCount(reader, *this), *this, "ValidationDescriptor",
      [this](const ClassInfo& cls, std::string name, int32_t) {
        // The list is the owner from the moment the rule is made. A minimum/maximum rule needs
        // that link while it reads its body, to find the field that gives the length of its
        // bounds.
        return qrMakeItemOfClass<TqrBaseFieldValidationDescriptor>(cls, static_cast<TqrObject*>(this), name);
      },
      [this](const ClassInfo& cls) {
        // A record-level list holds record-level rules only, whatever a
        // stream says.
        if (!cls.InheritsFrom(GetValidationClass()))
          RaiseError(qrErrUnsupportedDescriptor, "%s class is not supported: %s", {"ValidationDescriptor", cls.Name()});
      });
}

void TqrFieldValidationsDescriptor::BeforeDestruction() {
  // The rules name this list as their owner, so they are freed before the base class takes the
  // list itself down.
  FreeValidations();
  TqrDictionaryItem::BeforeDestruction();
}

}  // namespace qr
