// The referential-integrity engine's base: finding the engine for a table
// or a descriptor.
#include "server/qrsrRefIntEngineBase.h"
#include "dictionary/qrsdDataDictionaryRefInt.h"
#include "foundation/qrllErrors.h"

namespace qr {

// Turns a table's reference descriptor into a running engine: the descriptor is looked up first,
// its class name then picks a registered engine class, and the new engine is bound to descriptor
// and cursor before it is handed out. A descriptor without references counts as none and gives
// null.
TqrBaseRefIntegrityEngine* TqrBaseRefIntegrityEngine::CreateForTable(TqrBaseTableDescriptor& table,
                                                                     TqrServerBaseCursor* cursor) {
  TqrRefIntegrityDescriptor* descriptor = qrFindRefIntegrityDescriptor(table);
  if (!descriptor || descriptor->Count() == 0) return nullptr;
  return CreateForDescriptor(*descriptor, cursor);
}

TqrBaseRefIntegrityEngine* TqrBaseRefIntegrityEngine::CreateForDescriptor(TqrRefIntegrityDescriptor& descriptor,
                                                                          TqrServerBaseCursor* cursor) {
  const ClassInfo& cls = qrFindEngineClass<TqrBaseRefIntegrityEngine>(qrDescriptorToEngineName(descriptor.ClassName()),
                                                                       "RefIntegrity");
  if (!cls.factory) throw EqrBaseRefIntegrityEngineException(qrErrUnsupportedEngine);
  qrOwned<TqrBaseRefIntegrityEngine> engine(static_cast<TqrBaseRefIntegrityEngine*>(cls.factory()));
  // The owner frees the engine if Create throws; release passes it to the caller only after that.
  engine->Create(descriptor, cursor);
  return engine.release();
}

}  // namespace qr
