#include "storage/tables/table_indices.h"
#include "foundation/qrllErrors.h"
#include "storage/tables/qrseIndexEngineStaticKeyBstarTree.h"

namespace qr {

namespace {

// Raises a refused key change with the report the index engine left.
void Check(int32_t result) {
  if (result == 0) return;
  if (result == qrErrKeyViolation)
    throw EqrBaseIndicesEngineException(result, EqrBaseException::GetPendingError().second);
  throw EqrBaseIndicesEngineException(result);
}

}  // namespace

TqrIndicesExtension* TqrIndicesExtension::Attach(TqrTableHarness& table, TqrBaseTransaction* t) {
  TqrMainIndicesDescriptor* descriptor = table.Dictionary().GetIndicesDescriptor();
  if (!descriptor || descriptor->Count() == 0) return nullptr;
  qrOwned<TqrIndicesExtension> extension(create<TqrIndicesExtension>());
  extension->indices_.reset(create<TqrSimpleIndicesEngine>());
  if (t) {
    TqrBlockIndexTransaction it(*t);
    extension->indices_->Create(*descriptor, &it, {&table.Access()});
  } else {
    extension->indices_->Create(*descriptor, nullptr, {&table.Access()});
  }
  TqrIndicesExtension* result = extension.get();
  table.AddExtension(qrOwned<TqrTableExtension>(extension.release()));
  return result;
}

void TqrIndicesExtension::BeforeDestruction() {
  indices_.reset();
  TqrTableExtension::BeforeDestruction();
}

void TqrIndicesExtension::RecordInserted(TqrBaseTransaction* t, int64_t refNr, const uint8_t* record) {
  TqrBlockIndexTransaction it(*t);
  Check(indices_->InsertRecordKeys(it, record, refNr));
}

void TqrIndicesExtension::RecordUpdated(TqrBaseTransaction* t, int64_t refNr, const uint8_t* oldRecord,
                                        const uint8_t* newRecord) {
  TqrBlockIndexTransaction it(*t);
  Check(indices_->ModifyRecordKeys(it, oldRecord, refNr, refNr, newRecord));
}

void TqrIndicesExtension::RecordDeleted(TqrBaseTransaction* t, int64_t refNr, const uint8_t* record) {
  TqrBlockIndexTransaction it(*t);
  Check(indices_->DeleteRecordKeys(it, record, refNr));
}

void TqrIndicesExtension::Verify(TqrBaseTransaction* t, std::vector<std::string>& faults) {
  for (int32_t i = 0; i < indices_->GetIndexCount(); ++i) {
    auto* tree = dynamic_cast<TqrStaticKeyBstarTreeIndexEngine*>(indices_->GetIndexEngine(i));
    if (!tree) continue;
    for (const std::string& fault : tree->CheckInvariants(t).Faults)
      faults.push_back("index " + tree->IndexName() + ": " + fault);
  }
}

}  // namespace qr
