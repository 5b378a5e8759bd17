// Bases of the record and field mapper engines: the running form of a record
// mapping between two cursors.
//
// An engine lives for one copy run: made for (descriptor, source cursor,
// target cursor), BeginMapping, any number of MapRecord / MapField calls,
// EndMapping, freed.  The cursors outlive it.  An engine is found from its
// descriptor's class name with "Descriptor" replaced by "Engine" in its
// family's registry (`qrErrUnsupportedEngine` (15503) "Unknown %s engine: "%s"" when missing).
//
// Special engines: one optional field mapper engine class per field type,
// run after the field's own conversion (the AutoInc numbering); filled at
// registration and read without locks afterwards.
#pragma once

#include "foundation/qrsdTypes.h"
#include "mapping/qrsdRecordMapperDescriptor.h"
#include <cstdint>

namespace qr {

class TqrAbstractCursor;

QR_DECLARE_ENGINE_EXCEPTION(EqrRecordMapperEngineException, EqrBaseRegisterableEngineException);
QR_DECLARE_ENGINE_EXCEPTION(EqrFieldMapperEngineException, EqrBaseRegisterableEngineException);

class TqrBaseRecordMapperEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrBaseRecordMapperEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrRecordMapperEngineException;

  // The second half of construction.
  virtual void Create(TqrBaseRecordMapperDescriptor* descriptor, TqrAbstractCursor* sourceCursor,
                      TqrAbstractCursor* targetCursor) = 0;
  virtual void BeginMapping() = 0;
  virtual void EndMapping() = 0;
  // 0, or the first non-zero result of a field (the target record is then
  // partly filled and must not be stored).
  [[nodiscard]] virtual int32_t MapRecord(const uint8_t* sourceRecord, uint8_t* targetRecord) = 0;

  // The caller owns the engine.
  static TqrBaseRecordMapperEngine* CreateForDescriptor(TqrBaseRecordMapperDescriptor* descriptor,
                                                        TqrAbstractCursor* sourceCursor,
                                                        TqrAbstractCursor* targetCursor);
};

class TqrBaseFieldMapperEngine : public TqrBaseRegisterableEngine {
  QR_CLASS(TqrBaseFieldMapperEngine, TqrBaseRegisterableEngine)
  QR_ENGINE_FAMILY_REGISTRY
 public:
  using ExceptionType = EqrFieldMapperEngineException;

  virtual void Create(TqrFieldMapperDescriptor* descriptor, TqrAbstractCursor* sourceCursor,
                      TqrAbstractCursor* targetCursor) = 0;
  virtual void BeginMapping() = 0;
  virtual void EndMapping() = 0;
  [[nodiscard]] virtual int32_t MapField(const uint8_t* sourceRecord, uint8_t* targetRecord) = 0;

  static TqrBaseFieldMapperEngine* CreateForDescriptor(TqrFieldMapperDescriptor* descriptor,
                                                       TqrAbstractCursor* sourceCursor,
                                                       TqrAbstractCursor* targetCursor);

  // Another class already registered for the type raises (without a code)
  // "A special Field Mapper has already been registered for this FieldType";
  // the same class again is accepted.
  static void RegisterSpecialEngine(const ClassInfo& engineClass, TqrFieldType type);
  static void UnregisterSpecialEngine(const ClassInfo& engineClass, TqrFieldType type);
  static bool HasSpecialEngine(TqrFieldType type);
  // A new engine of the type's class, or null.
  static TqrBaseFieldMapperEngine* CreateSpecialEngine(TqrFieldType type, TqrFieldMapperDescriptor* descriptor,
                                                       TqrAbstractCursor* sourceCursor,
                                                       TqrAbstractCursor* targetCursor);
};

}  // namespace qr
