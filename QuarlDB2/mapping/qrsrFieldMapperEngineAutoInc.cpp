// AutoInc numbering during a copy.
#include "mapping/qrsrFieldMapperEngineAutoInc.h"
#include "dictionary/field_descriptors.h"
#include "foundation/little_endian.h"
#include "mapping/qrsrFieldMapperEngine.h"

namespace qr {

// Numbers AutoInc fields during a copy and keeps the target table's counter in step. Create
// resolves the target field and opens access to the cursors, BeginMapping sets the starting mark,
// MapField handles each record after its normal conversion, and EndMapping looks at the source
// counter once more. They share highest_, which after BeginMapping only rises.
void TqrFieldMapperEngineAutoInc::Create(TqrFieldMapperDescriptor* descriptor, TqrAbstractCursor* sourceCursor,
                                         TqrAbstractCursor* targetCursor) {
  targetFields_ = &qrCursorFields(targetCursor);
  targetNumber_ = targetFields_->FieldIndex(descriptor->TargetFieldName);
  if (targetNumber_ < 0) throw EqrFieldMapperEngineException(qrErrInvalidFieldName);
  useDefaults_ = descriptor->UseDefaults;
  if (!descriptor->SourceFieldName.empty()) source_.reset(qrMapperCursorAccess(sourceCursor));
  target_.reset(qrMapperCursorAccess(targetCursor));
}

uint32_t TqrFieldMapperEngineAutoInc::SourceCounter() {
  int64_t value = 0;
  qrCheckErrorCode(source_->AutoIncGet(value));
  if (value < 0) return 0;
  // Clamps the 64-bit counter to 32 bits: -5 gives 0, and 0x100000000 gives 0xFFFFFFFF.
  return value > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

void TqrFieldMapperEngineAutoInc::Restore() { qrCheckErrorCode(target_->AutoIncRestore(highest_)); }

void TqrFieldMapperEngineAutoInc::BeginMapping() {
  if (source_) highest_ = SourceCounter();
  Restore();
}

void TqrFieldMapperEngineAutoInc::EndMapping() {
  if (source_) {
    const uint32_t s = SourceCounter();
    if (s > highest_) highest_ = s;
  }
  Restore();
}

int32_t TqrFieldMapperEngineAutoInc::MapField(const uint8_t*, uint8_t* targetRecord) {
  uint8_t* data = targetRecord + targetFields_->GetField(targetNumber_)->fdOffset;
  if (targetFields_->IsFieldNullFast(targetNumber_, targetRecord)) {
    if (!useDefaults_) return 0;
    // Tested before the increment, which would otherwise wrap to 0.
    if (highest_ == 0xFFFFFFFFu)
      return EqrBaseException::ReturnPendingError(qrErrMaximumValidity, "Maximum AutoInc value has been reached");
    ++highest_;
    qrPutLE32(data, highest_);
    targetFields_->SetFieldNull(targetNumber_, targetRecord, false);
  } else {
    const uint32_t value = qrGetLE32(data);
    // With highest_ at 50, a value of 30 needs no counter update, while 60 becomes the new mark.
    if (value <= highest_) return 0;
    highest_ = value;
  }
  return target_->AutoIncRestore(highest_);
}

}  // namespace qr
