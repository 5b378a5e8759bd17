// The field copiers that convert: a map copier moves one field of the source
// proxy's current record into a fixed target record through the field
// mapper chosen for the pair of field types; the narrow variants serve
// records whose field numbers all fit a byte and differ only in speed.
//
// Owns: each map copier owns its mapping descriptor and its mapper.
// Invariants:
//   1. The target record buffer is fixed when the copier is made; the
//      source buffer is read afresh at each Execute (joins swap it).
//   2. A copier with no conversion routine cannot be made.
#include "mapping/qrsdFieldMapperBase.h"
#include "mapping/qrsdFieldMapperDescriptor.h"
#include "sql/proxy/qrsqlProxies.h"
#include <cstring>

namespace qr {

void TqrSqlNarrowBlitFieldCopier::Execute() {
  const uint8_t* from = source_->RecordBuffer();
  if (sourceFields_->IsFieldNullFast(sourceField_, from)) {
    targetFields_->SetFieldNull(targetField_, target_, true);
    return;
  }
  targetFields_->SetFieldNull(targetField_, target_, false);
  const uint8_t* s = sourceFields_->GetFieldPointer(sourceField_, from);
  uint8_t* t = targetFields_->GetFieldPointer(targetField_, target_);
  int32_t n = length_;
  for (; n >= 4; n -= 4, s += 4, t += 4) std::memcpy(t, s, 4);
  for (; n > 0; --n) *t++ = *s++;
}

TqrSqlMapFieldCopier::TqrSqlMapFieldCopier(TqrSqlFieldProxy* source, TqrSqlFieldProxy* target)
    : source_(source->OwnerTable()),
      sourceField_(source->FieldIndex()),
      targetField_(target->FieldIndex()),
      sourceFields_(source->OwnerTable()->Dictionary()->GetFieldsDescriptor()),
      targetFields_(target->OwnerTable()->Dictionary()->GetFieldsDescriptor()),
      target_(target->OwnerTable()->RecordBuffer()) {
  descriptor_.reset(qrNewFieldMapperDescriptor(nullptr, source->Descriptor()->GetName(), target->Descriptor()->GetName(),
                                               TqrDataLossAction::dlaFail));
  mapper_.reset(qrCreateFieldMapper(*source->Descriptor(), source_->GetCursor(), *target->Descriptor(),
                                    target->OwnerTable()->GetCursor(), descriptor_.get(), method_));
  if (!method_)
    throw EqrSqlMapFieldCopierException(qrErrInvalidFieldType, "No conversion from field %s to field %s",
                                        {source->GetName(), target->GetName()});
}

TqrSqlMapFieldCopier::~TqrSqlMapFieldCopier() = default;

// 0 converted, 1 the value has no form in the target (null); anything else
// is the converter's error code.
void TqrSqlMapFieldCopier::Store(int32_t result) {
  if (result == 1) targetFields_->SetFieldNull(targetField_, target_, true);
  else if (result != 0) throw EqrSqlMapFieldCopierException(result);
}

void TqrSqlMapFieldCopier::Execute() {
  const uint8_t* from = source_->RecordBuffer();
  if (sourceFields_->IsFieldNull(sourceField_, from)) {
    targetFields_->SetFieldNull(targetField_, target_, true);
    return;
  }
  targetFields_->SetFieldNull(targetField_, target_, false);
  Store(method_(sourceFields_->GetFieldPointer(sourceField_, from),
                targetFields_->GetFieldPointer(targetField_, target_)));
}

void TqrSqlNarrowMapFieldCopier::Execute() {
  const uint8_t* from = source_->RecordBuffer();
  if (sourceFields_->IsFieldNullFast(sourceField_, from)) {
    targetFields_->SetFieldNull(targetField_, target_, true);
    return;
  }
  targetFields_->SetFieldNull(targetField_, target_, false);
  Store(method_(sourceFields_->GetFieldPointer(sourceField_, from),
                targetFields_->GetFieldPointer(targetField_, target_)));
}

}  // namespace qr
