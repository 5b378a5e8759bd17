// AutoInc numbering while records are copied: the special engine of
// qrtAutoInc targets.
//
// It keeps `highest`, the largest AutoInc value seen or given, and the
// target table's counter in step with it:
//   BeginMapping: highest := the source table's counter (when the mapping
//     has a source), then the target's counter := highest;
//   MapField (after the field's conversion): a null target with use-defaults
//     gets highest + 1; a value above highest raises highest; the counter
//     follows;
//   EndMapping: highest := max(highest, source counter); counter := highest.
// Numbering never wraps: past 0xFFFFFFFF the record fails with `qrErrMaximumValidity` (9731)
// "Maximum AutoInc value has been reached".
#pragma once

#include "mapping/mapper_services.h"
#include "mapping/qrsdFieldMapperEngineBase.h"

namespace qr {

class TqrFieldsDescriptor;

class TqrFieldMapperEngineAutoInc : public TqrBaseFieldMapperEngine {
  QR_CLASS_WITH_FACTORY(TqrFieldMapperEngineAutoInc, TqrBaseFieldMapperEngine,
                        []() -> TqrObject* { return create<TqrFieldMapperEngineAutoInc>(); })
 public:
  void Create(TqrFieldMapperDescriptor* descriptor, TqrAbstractCursor* sourceCursor,
              TqrAbstractCursor* targetCursor) override;
  void BeginMapping() override;
  void EndMapping() override;
  [[nodiscard]] int32_t MapField(const uint8_t* sourceRecord, uint8_t* targetRecord) override;

  uint32_t Highest() const { return highest_; }

 private:
  uint32_t SourceCounter();
  void Restore();

  qrOwned<TqrMapperCursorAccess> source_;
  qrOwned<TqrMapperCursorAccess> target_;
  TqrFieldsDescriptor* targetFields_ = nullptr;
  int32_t targetNumber_ = -1;
  bool useDefaults_ = false;
  uint32_t highest_ = 0;
};

}  // namespace qr
