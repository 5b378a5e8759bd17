// Start and end of the table-mapping subsystem.
#include "mapping/register_mapping.h"
#include "mapping/blob_field_mappers.h"
#include "mapping/float_mappers.h"
#include "mapping/qrsdFieldMapper.h"
#include "mapping/qrsdTableMapperDescriptor.h"
#include "mapping/qrsrFieldMapperEngine.h"
#include "mapping/qrsrFieldMapperEngineAutoInc.h"
#include "mapping/qrsrRecordMapperEngine.h"
#include "mapping/temporal_mappers.h"
#include "mapping/text_field_mappers.h"

namespace qr {

void qrRegisterMapping() {
  TqrBaseRegisterableDescriptor::RegisterDescriptor<TqrBaseTableMapperDescriptor>();
  TqrBaseRegisterableDescriptor::RegisterDescriptor<TqrTableMapperDescriptor>();
  TqrBaseRegisterableDescriptor::RegisterDescriptor<TqrRecordMapperDescriptor>();
  TqrBaseRegisterableDescriptor::RegisterDescriptor<TqrFieldMapperDescriptor>();
  TqrBaseRegisterableEngine::RegisterEngine<TqrRecordMapperEngine>();
  TqrBaseRegisterableEngine::RegisterEngine<TqrFieldMapperEngine>();
  TqrBaseFieldMapperEngine::RegisterSpecialEngine(TqrFieldMapperEngineAutoInc::StaticClass(), TqrFieldType::qrtAutoInc);
  qrRegisterIntegerMappers();
  qrRegisterFloatMappers();
  qrRegisterTemporalMappers();
  qrRegisterTextMappers();
  qrRegisterBlobMappers();
}

void qrUnregisterMapping() {
  qrClearFieldMappers();
  TqrBaseFieldMapperEngine::UnregisterSpecialEngine(TqrFieldMapperEngineAutoInc::StaticClass(),
                                                    TqrFieldType::qrtAutoInc);
  TqrBaseRegisterableEngine::UnregisterEngine<TqrFieldMapperEngine>();
  TqrBaseRegisterableEngine::UnregisterEngine<TqrRecordMapperEngine>();
  TqrBaseRegisterableDescriptor::UnregisterDescriptor<TqrFieldMapperDescriptor>();
  TqrBaseRegisterableDescriptor::UnregisterDescriptor<TqrRecordMapperDescriptor>();
  TqrBaseRegisterableDescriptor::UnregisterDescriptor<TqrTableMapperDescriptor>();
  TqrBaseRegisterableDescriptor::UnregisterDescriptor<TqrBaseTableMapperDescriptor>();
}

}  // namespace qr
