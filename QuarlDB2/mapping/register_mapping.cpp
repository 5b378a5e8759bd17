// Start and end of the table-mapping subsystem.
#include "mapping/register_mapping.h"
#include "contract/mapper_streams.h"
#include "mapping/blob_field_mappers.h"
#include "mapping/float_mappers.h"
#include "mapping/qrsdFieldMapper.h"
#include "mapping/qrsdRecordMapperDescriptor.h"
#include "mapping/qrsdTableMapperDescriptor.h"
#include "mapping/qrsrFieldMapperEngine.h"
#include "mapping/qrsrFieldMapperEngineAutoInc.h"
#include "mapping/qrsrRecordMapperEngine.h"
#include "mapping/temporal_mappers.h"
#include "mapping/text_field_mappers.h"

namespace qr {

namespace {

// Puts the mapping subsystem in place at start and takes it out at the end. Four small functions
// form a table through which table mappers are written, read, built from field pairs and freed.
// qrRegisterMapping publishes that table and registers the descriptors, the engines, the special
// engine for AutoInc fields and the field converters, and qrUnregisterMapping undoes this.
void WriteMapper(const TqrBaseTableMapperDescriptor& mapper, TqrWriter& writer, int32_t peerVersion) {
  mapper.WriteToWriter(writer, peerVersion);
}

TqrBaseTableMapperDescriptor* ReadMapper(TqrReader& reader) {
  return TqrBaseTableMapperDescriptor::CreateFromReader(reader);
}

// A pair holds the target name first, while AddFieldMapping takes the source first: the pair ("A",
// "B") fills target field A from source field B. An empty list still gives a mapper with a record
// mapping, only without fields in it. The caller owns the result.
TqrBaseTableMapperDescriptor* MapperFromFieldPairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  qrOwned<TqrBaseTableMapperDescriptor> mapper(create<TqrBaseTableMapperDescriptor>());
  auto* record =
      static_cast<TqrRecordMapperDescriptor*>(mapper->CreateRecordMapper(TqrRecordMapperDescriptor::StaticClass()));
  for (const auto& [target, source] : pairs) record->AddFieldMapping(source, target, TqrDataLossAction::dlaFail);
  return mapper.release();
}

void FreeMapper(TqrBaseTableMapperDescriptor* mapper) { free(mapper); }

// Has static storage, so the pointer handed to qrSetMapperStreams stays valid while the subsystem
// is in use.
constexpr TqrMapperStreams kMapperStreams{WriteMapper, ReadMapper, MapperFromFieldPairs, FreeMapper};

}  // namespace

void qrRegisterMapping() {
  qrSetMapperStreams(&kMapperStreams);
  TqrBaseRegisterableDescriptor::RegisterDescriptor<TqrBaseTableMapperDescriptor>();
  TqrBaseRegisterableDescriptor::RegisterDescriptor<TqrTableMapperDescriptor>();
  TqrBaseRegisterableDescriptor::RegisterDescriptor<TqrRecordMapperDescriptor>();
  TqrBaseRegisterableDescriptor::RegisterDescriptor<TqrFieldMapperDescriptor>();
  TqrBaseRegisterableEngine::RegisterEngine<TqrRecordMapperEngine>();
  TqrBaseRegisterableEngine::RegisterEngine<TqrFieldMapperEngine>();
  // Ties the engine to a field type; unregistering has to name the same pair.
  TqrBaseFieldMapperEngine::RegisterSpecialEngine(TqrFieldMapperEngineAutoInc::StaticClass(), TqrFieldType::qrtAutoInc);
  qrRegisterIntegerMappers();
  qrRegisterFloatMappers();
  qrRegisterTemporalMappers();
  qrRegisterTextMappers();
  qrRegisterBlobMappers();
}

// The stream table is withdrawn first, so that mappers are no longer reached through it while
// their classes go. The special engine, the engines and the descriptors then follow in the reverse
// order of their registration.
void qrUnregisterMapping() {
  qrSetMapperStreams(nullptr);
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
