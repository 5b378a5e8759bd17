// The simple auto-increment engine ("ux0pPdsccau"): the table's counter in a
// 4-byte section of the file header, the last value handed out.
//
// Owns: nothing; the counter lives in the file and changes inside the
// caller's transaction, so it commits, rolls back and recovers with the
// records that use its values.
//
// Invariants:
//   1. A new table stores start - step, so the first value is the start.
//   2. A value is handed out at most once: the step is above 0 and the
//      counter never wraps (`qrErrMaximumValidity` (9731) at the end of the range, nothing stored).
#pragma once

#include "storage/tables/qrsrSubEngineBase.h"

namespace qr {

QR_DECLARE_ENGINE_EXCEPTION(EqrseAutoIncEngineException, EqrBaseAutoIncEngineException);

constexpr uint8_t qrAutoIncSectionSize = 4;

class TqrSimpleAutoIncEngine : public TqrBaseAutoIncEngine {
  QR_CLASS_WITH_FACTORY(TqrSimpleAutoIncEngine, TqrBaseAutoIncEngine,
                        []() -> TqrObject* { return qr::create<TqrSimpleAutoIncEngine>(); })
 public:
  // Refuses (`qrErrInvalidDescriptor` (10004)) a step below 1 and a start the stored counter cannot
  // precede (start - step would wrap), before any value is needed.
  void CheckDescriptor(TqrDictionaryItem& descriptor) override;
  void Create(TqrBaseAutoIncDescriptor& descriptor, const TqrBlockAccessList& accesses,
              TqrBaseTransaction* transaction) override;

  uint32_t NextValue(TqrBaseTransaction* t) override;
  uint32_t GetValue(TqrBaseTransaction* t) override;
  void SetValue(TqrBaseTransaction* t, uint32_t value) override;

  uint32_t InitialValue() const { return initialValue_; }
  uint32_t Step() const { return step_; }

 private:
  TqrBlockAccess* access_ = nullptr;
  uint32_t sectionOffset_ = 0;
  uint32_t initialValue_ = 1;
  uint32_t step_ = 1;
};

}  // namespace qr
