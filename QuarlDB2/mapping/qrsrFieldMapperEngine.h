// The field mapper engine: fills one target field from one source field.
//
// Made for a field mapping and two cursors, it resolves the converter of the
// pair once (`qrErrInvalidFieldTransformation` (10002) when none serves it, `qrErrInvalidFieldName` (10038) for a field missing from a
// dictionary), and keeps the target field's default writer (when the mapping
// uses defaults) and the special engine of the target's type.
//
// MapField, per record:
//   - no source, or a null source: the default when there is a writer (the
//     null flag follows whether it wrote); else a null source makes the
//     target null and a field without source is left as it is;
//   - else the converter runs: 0 clears the target's null flag; 1, and
//     `qrErrInvalidFieldTransformation` (10002) under dlaNull, give the default or null; any other code ends
//     the record with that code;
//   - then, on success, the special engine.
#pragma once

#include "mapping/mapper_services.h"
#include "mapping/qrsdFieldMapperBase.h"
#include "mapping/qrsdFieldMapperEngineBase.h"

namespace qr {

class TqrFieldsDescriptor;

class TqrFieldMapperEngine : public TqrBaseFieldMapperEngine {
  QR_CLASS_WITH_FACTORY(TqrFieldMapperEngine, TqrBaseFieldMapperEngine,
                        []() -> TqrObject* { return create<TqrFieldMapperEngine>(); })
 public:
  void Create(TqrFieldMapperDescriptor* descriptor, TqrAbstractCursor* sourceCursor,
              TqrAbstractCursor* targetCursor) override;
  void BeginMapping() override;
  void EndMapping() override;
  [[nodiscard]] int32_t MapField(const uint8_t* sourceRecord, uint8_t* targetRecord) final {
    return Map(sourceRecord, targetRecord);
  }
  // MapField without the virtual call, for the record engine's loop.
  [[nodiscard]] int32_t Map(const uint8_t* sourceRecord, uint8_t* targetRecord) {
    if (method_ && !(sourceRecord[sourceNullByte_] & sourceNullMask_)) {
      const int32_t r = method_(sourceRecord + sourceOffset_, targetRecord + targetOffset_);
      if (r == 0) {
        targetRecord[targetNullByte_] = static_cast<uint8_t>(targetRecord[targetNullByte_] & ~targetNullMask_);
        return special_ ? special_->MapField(sourceRecord, targetRecord) : 0;
      }
      return MapUnconverted(r, sourceRecord, targetRecord);
    }
    return MapUnconverted(0, sourceRecord, targetRecord);
  }

  // Whether mapping the field copies its stored bytes to the same place of
  // an equal layout, with nothing else to do (no default, no special engine).
  bool CopiesInPlace() const;

  TqrBaseFieldMapper* Converter() const { return converter_.get(); }
  bool HasDefault() const { return default_ != nullptr; }
  TqrBaseFieldMapperEngine* SpecialEngine() const { return special_.get(); }

 private:
  // The rest of Map: a field without source or with a null source (r 0),
  // or a converter result other than 0.
  [[nodiscard]] int32_t MapUnconverted(int32_t r, const uint8_t* sourceRecord, uint8_t* targetRecord);
  void SetTargetNull(uint8_t* targetRecord, bool null) const;
  // Default or null for a field that gets no converted value.
  void NoValue(uint8_t* targetRecord, bool makeNullWithoutDefault);

  TqrFieldsDescriptor* sourceFields_ = nullptr;
  TqrFieldsDescriptor* targetFields_ = nullptr;
  int32_t sourceNumber_ = -1;
  int32_t sourceOffset_ = 0;
  int32_t sourceNullByte_ = 0;
  uint8_t sourceNullMask_ = 0;
  int32_t targetNumber_ = -1;
  int32_t targetOffset_ = 0;
  int32_t targetNullByte_ = 0;
  uint8_t targetNullMask_ = 0;
  TqrDataLossAction action_ = TqrDataLossAction::dlaFail;
  TqrFieldMapMethod method_;
  qrOwned<TqrBaseFieldMapper> converter_;
  qrOwned<TqrMapperDefaultValue> default_;
  qrOwned<TqrBaseFieldMapperEngine> special_;
};

// The fields descriptor of a cursor's table (raises `qrErrInvalidFieldName` (10038) when it has none).
TqrFieldsDescriptor& qrCursorFields(TqrAbstractCursor* cursor);
// `qrErrInvalidFieldName` (10038) with the origin marker and " Field "<name>" not in <side> dictionary".
[[noreturn]] void qrRaiseFieldNotInDictionary(std::string_view name, std::string_view side);

}  // namespace qr
