// The field mapper engine.
#include "mapping/qrsrFieldMapperEngine.h"
#include "contract/cursor_contract.h"
#include "dictionary/table_descriptors.h"
#include "mapping/qrsdFieldMapper.h"
#include <cstring>

namespace qr {

// Resolves one target field and its optional source field to numbers, offsets and null bits once,
// so that mapping a record takes little more than a bit test and a converter call. Create must run
// first: it chooses the converter, the default writer and the special engine used for the records.
// Converted values are finished in Map, while null sources, missing sources and nonzero converter
// codes come to MapUnconverted, which turns them into a default, a null, an untouched field or an
// error code.
TqrFieldsDescriptor& qrCursorFields(TqrAbstractCursor* cursor) {
  TqrBaseTableDescriptor* table = cursor ? cursor->GetTableDescriptor() : nullptr;
  if (!table || !table->GetFieldsDescriptor()) throw EqrFieldMapperEngineException(qrErrInvalidFieldName);
  return *table->GetFieldsDescriptor();
}

void qrRaiseFieldNotInDictionary(std::string_view name, std::string_view side) {
  throw EqrFieldMapperEngineException(
      qrErrInvalidFieldName, qrOriginMarker + " Field \"" + std::string(name) + "\" not in " + std::string(side) +
                                 " dictionary");
}

void TqrFieldMapperEngine::Create(TqrFieldMapperDescriptor* descriptor, TqrAbstractCursor* sourceCursor,
                                  TqrAbstractCursor* targetCursor) {
  targetFields_ = &qrCursorFields(targetCursor);
  action_ = descriptor->DataLossAction;
  targetNumber_ = targetFields_->FieldIndex(descriptor->TargetFieldName);
  if (targetNumber_ < 0) qrRaiseFieldNotInDictionary(descriptor->TargetFieldName, "target");
  TqrFieldDescriptor* target = targetFields_->GetField(targetNumber_);
  targetOffset_ = target->fdOffset;
  // The null bits follow the field data, one per field, lowest bit first: field 10 has bit 2 (mask
  // 4) in the second byte, as 10 >> 3 is 1 and 10 & 7 is 2.
  targetNullByte_ = targetFields_->GetDataLength() + (targetNumber_ >> 3);
  targetNullMask_ = static_cast<uint8_t>(1u << (targetNumber_ & 7));
  // Without a source name method_ stays empty, and that sends each record to MapUnconverted
  // without a look at the source offsets.
  if (!descriptor->SourceFieldName.empty()) {
    sourceFields_ = &qrCursorFields(sourceCursor);
    sourceNumber_ = sourceFields_->FieldIndex(descriptor->SourceFieldName);
    if (sourceNumber_ < 0) qrRaiseFieldNotInDictionary(descriptor->SourceFieldName, "source");
    TqrFieldDescriptor* source = sourceFields_->GetField(sourceNumber_);
    sourceOffset_ = source->fdOffset;
    sourceNullByte_ = sourceFields_->GetDataLength() + (sourceNumber_ >> 3);
    sourceNullMask_ = static_cast<uint8_t>(1u << (sourceNumber_ & 7));
    converter_.reset(qrCreateFieldMapper(*source, sourceCursor, *target, targetCursor, descriptor, method_));
    if (!method_) throw EqrFieldMapperEngineException(qrErrInvalidFieldTransformation);
  }
  if (descriptor->UseDefaults) default_.reset(qrCreateMapperDefault(*targetFields_, targetNumber_, targetCursor));
  special_.reset(CreateSpecialEngine(target->FieldType(), descriptor, sourceCursor, targetCursor));
}

void TqrFieldMapperEngine::BeginMapping() {
  if (special_) special_->BeginMapping();
}

void TqrFieldMapperEngine::EndMapping() {
  if (special_) special_->EndMapping();
}

// Clearing touches only the null bit, so a value that WriteDefault has just stored is kept.
void TqrFieldMapperEngine::SetTargetNull(uint8_t* targetRecord, bool null) const {
  if (null)
    targetFields_->SetFieldNull(targetNumber_, targetRecord, true);
  else
    targetRecord[targetNullByte_] = static_cast<uint8_t>(targetRecord[targetNullByte_] & ~targetNullMask_);
}

// The flag makeNullWithoutDefault counts only when there is no default writer.
void TqrFieldMapperEngine::NoValue(uint8_t* targetRecord, bool makeNullWithoutDefault) {
  if (default_)
    SetTargetNull(targetRecord, !default_->WriteDefault(targetRecord));
  else if (makeNullWithoutDefault)
    SetTargetNull(targetRecord, true);
}

// The test of method_ has to come first: a method implies a source, and without one sourceFields_
// is null.
bool TqrFieldMapperEngine::CopiesInPlace() const {
  return method_ && !default_ && !special_ && sourceNumber_ == targetNumber_ && sourceOffset_ == targetOffset_ &&
         sourceFields_->GetField(sourceNumber_)->fdLength == targetFields_->GetField(targetNumber_)->fdLength &&
         qrIsByteCopyRoutine(method_.Code);
}

int32_t TqrFieldMapperEngine::MapUnconverted(int32_t r, const uint8_t* sourceRecord, uint8_t* targetRecord) {
  // A field without source also arrives with r 0, so it must be told apart here, before r 0 is
  // taken for a null source.
  if (!method_) {
    NoValue(targetRecord, false);
  } else if (r == 0 || r == 1 || (r == qrErrInvalidFieldTransformation && action_ == TqrDataLossAction::dlaNull)) {
    // r 0 here: the source is null.
    NoValue(targetRecord, true);
  } else {
    return r;
  }
  // Runs after the default or null is in place, so the special engine sees the final null flag;
  // the AutoInc engine relies on it to number fields that are still null.
  return special_ ? special_->MapField(sourceRecord, targetRecord) : 0;
}

}  // namespace qr
