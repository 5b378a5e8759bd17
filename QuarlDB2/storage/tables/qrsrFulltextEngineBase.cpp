/*
 * Makes the table-side and cursor-side full-text engines. Each factory has the class name derived
 * from its source object, gets an instance of that class, runs its virtual Create and hands
 * ownership to the caller.
 */
#include "storage/tables/qrsrFulltextEngineBase.h"

namespace qr {

namespace {
// Fills the gap in the "Unknown %s engine" message; table and cursor engines share it.
const char* const kFamilyWord = "Fulltext";
}  // namespace

qrOwned<TqrBaseFulltextTableEngine> TqrBaseFulltextTableEngine::CreateForDictionary(
    TqrBaseTableDescriptor& table, const TqrBlockAccessList& accesses, TqrBaseIndicesEngine* mainIndices,
    TqrBaseTransaction* transaction) {
  TqrFulltextDescriptor* descriptor = qrFindFulltextDescriptor(table);
  if (!descriptor) return {};
  return CreateForDescriptor(*descriptor, accesses, mainIndices, transaction);
}

qrOwned<TqrBaseFulltextTableEngine> TqrBaseFulltextTableEngine::CreateForDescriptor(
    TqrFulltextDescriptor& descriptor, const TqrBlockAccessList& accesses, TqrBaseIndicesEngine* mainIndices,
    TqrBaseTransaction* transaction) {
  qrOwned<TqrBaseFulltextTableEngine> engine = qrNewTableEngineFor<TqrBaseFulltextTableEngine>(descriptor, kFamilyWord);
  // The owner holds the engine before Create runs, so a throw from Create frees it instead of
  // leaking it.
  engine->Create(descriptor, transaction, mainIndices, accesses);
  return engine;
}

qrOwned<TqrBaseFulltextCursorEngine> TqrBaseFulltextCursorEngine::CreateForTableEngine(
    TqrBaseFulltextTableEngine* tableEngine, IqrFulltextCursor* cursor) {
  if (!tableEngine) return {};
  qrOwned<TqrBaseFulltextCursorEngine> engine =
      qrNewCursorEngineFor<TqrBaseFulltextCursorEngine>(*tableEngine, kFamilyWord);
  engine->Create(*tableEngine, cursor);
  return engine;
}

}  // namespace qr
