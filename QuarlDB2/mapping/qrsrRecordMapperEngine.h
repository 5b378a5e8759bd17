// The record mapper engine: copies one source record into a target record
// through one field mapper engine per target field that gets a value.
//
// Engines, in order: one per mapping of the descriptor (by target name),
// then one per unmapped target field that needs one (by target name): a
// field with a default when FillUnmappedFields is set, or a field whose type
// has a special engine.  Other target fields keep what the caller put in the
// target record (null).  MapRecord stops at the first field that fails.
// When both layouts are equal and every field is copied as it is, a record
// is copied whole (null fields zeroed as a field copy would leave them).
#pragma once

#include "mapping/qrsdFieldMapperEngineBase.h"
#include "mapping/qrsrFieldMapperEngine.h"
#include <vector>

namespace qr {

class TqrRecordMapperEngine : public TqrBaseRecordMapperEngine {
  QR_CLASS_WITH_FACTORY(TqrRecordMapperEngine, TqrBaseRecordMapperEngine,
                        []() -> TqrObject* { return create<TqrRecordMapperEngine>(); })
 public:
  void Create(TqrBaseRecordMapperDescriptor* descriptor, TqrAbstractCursor* sourceCursor,
              TqrAbstractCursor* targetCursor) override;
  void BeforeDestruction() override;
  void BeginMapping() override;
  void EndMapping() override;
  [[nodiscard]] int32_t MapRecord(const uint8_t* sourceRecord, uint8_t* targetRecord) override;

  int32_t EngineCount() const { return static_cast<int32_t>(engines_.size()); }
  TqrBaseFieldMapperEngine* Engine(int32_t i) const { return engines_[static_cast<size_t>(i)].get(); }

 private:
  void FreeAll();
  [[nodiscard]] int32_t CopyWhole(const uint8_t* sourceRecord, uint8_t* targetRecord) const;
  std::vector<qrOwned<TqrBaseFieldMapperEngine>> engines_;
  // The same engines when every one is a TqrFieldMapperEngine (the usual
  // case), so that MapRecord calls them without a virtual call.
  std::vector<TqrFieldMapperEngine*> plain_;
  TqrFieldsDescriptor* wholeCopy_ = nullptr;  // the target fields, when records are copied whole
  size_t recordLength_ = 0;
  int32_t nullBitmapOffset_ = 0;
  std::vector<qrOwned<TqrFieldMapperDescriptor>> ownDescriptors_;
};

}  // namespace qr
