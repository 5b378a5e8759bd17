// The sort engine base and the process-wide sort engine class.
#include "storage/tables/qrsrSortEngineBase.h"
#include "dictionary/field_descriptors.h"
#include "dictionary/index_descriptors.h"
#include "foundation/qrllErrors.h"
#include <atomic>

namespace qr {

namespace {
std::atomic<const ClassInfo*> gSortEngineClass{nullptr};
}  // namespace

// Builds everything from copies, so the caller's table and index are left as they were. The
// index-free run layout comes first because the sort layout is copied from it and then receives
// just the one index. sortIndex points into sortDictionary_, and its key descriptor is what the
// key engine is built from.
void TqrBaseSortEngine::Create(TqrTemporaryTableProvider* database, const TqrIndexDescriptor& index,
                               TqrDataDictionary& table) {
  database_ = database;
  runDictionary_.reset(qrNewDataDictionary());
  runDictionary_->Assign(table);
  runDictionary_->RemoveIndicesDescriptor();
  sortDictionary_.reset(qrNewDataDictionary());
  sortDictionary_->Assign(*runDictionary_);
  TqrMainIndicesDescriptor* indices = sortDictionary_->EnsureIndicesDescriptor();
  indices->ClearIndices(false);
  TqrIndexDescriptor* sortIndex = indices->AddIndexCopy(index);
  sortDictionary_->MakeReadOnly();
  runDictionary_->MakeReadOnly();
  recordLength_ = runDictionary_->GetFieldsDescriptor()->GetRecordLength();
  if (recordLength_ <= 0)
    throw EqrBaseSortEngineException(qrErrInvalidParameter, "A sort needs records of at least one byte");
  // Rounds the length up to the next multiple of 16: 1 and 16 give 16, 17 gives 32.
  recordStride_ = (recordLength_ + 15) / 16 * 16;
  keyEngine_.reset(TqrBaseKeyEngine::CreateForDescriptor(*sortIndex->GetKeyDescriptor()));
}

void TqrBaseSortEngine::BeforeDestruction() {
  // The key engine goes first because it was made from a key descriptor held by sortDictionary_.
  keyEngine_.reset();
  sortDictionary_.reset();
  runDictionary_.reset();
  TqrObject::BeforeDestruction();
}

const ClassInfo* qrGetSortEngineClass() { return gSortEngineClass.load(); }

void qrSetSortEngineClass(const ClassInfo* cls) { gSortEngineClass.store(cls); }

qrOwned<TqrBaseSortEngine> qrCreateSortEngine(TqrTemporaryTableProvider* database, const TqrIndexDescriptor& index,
                                              TqrDataDictionary& table) {
  const ClassInfo* cls = qrGetSortEngineClass();
  // The class is checked before the factory runs, since the cast below is static and would accept
  // an object of another class.
  if (!cls || !cls->factory || !cls->InheritsFrom(TqrBaseSortEngine::StaticClass()))
    throw EqrBaseSortEngineException(qrErrNotSupported, "No sort engine is installed");
  qrOwned<TqrBaseSortEngine> engine(static_cast<TqrBaseSortEngine*>(cls->factory()));
  engine->Create(database, index, table);
  return engine;
}

}  // namespace qr
