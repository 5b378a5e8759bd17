/*
 * Turns a table's record changes into updates of its full-text engines. Attaching makes the table
 * engine from the dictionary, a cursor engine on top of it, and hands both to the harness as one
 * extension. From then on each change the harness reports becomes one RecordChanged call, and a
 * result other than zero becomes an exception, which the harness answers by undoing or by leaving
 * the rollback to its caller.
 */
#include "storage/tables/table_fulltext.h"
#include "foundation/qrllErrors.h"

namespace qr {

namespace {

// Raises a refused change with the text the engines left.
void CheckFulltextChange(int32_t result) {
  if (result == 0) return;
  throw EqrBaseFulltextCursorEngineException(result, EqrBaseException::GetPendingError().second);
}

}  // namespace

TqrFulltextExtension* TqrFulltextExtension::Attach(TqrTableHarness& table, TqrIndicesExtension* indices,
                                                   TqrBaseTransaction* t) {
  qrOwned<TqrBaseFulltextTableEngine> engine = TqrBaseFulltextTableEngine::CreateForDictionary(
      table.Dictionary(), {&table.Access()}, indices ? &indices->Indices() : nullptr, t);
  if (!engine) return nullptr;
  qrOwned<TqrFulltextExtension> extension(create<TqrFulltextExtension>());
  // The cursor engine works on the table engine, whose address stays the same when ownership moves
  // on the next line.
  extension->cursor_ = TqrBaseFulltextCursorEngine::CreateForTableEngine(engine.get(), nullptr);
  extension->table_ = std::move(engine);
  // Taken before release gives the harness ownership; the pointer is good only while the extension
  // stays attached.
  TqrFulltextExtension* result = extension.get();
  table.AddExtension(qrOwned<TqrTableExtension>(extension.release()));
  return result;
}

void TqrFulltextExtension::BeforeDestruction() {
  // The cursor engine goes before the table engine it was made on.
  cursor_.reset();
  table_.reset();
  TqrTableExtension::BeforeDestruction();
}

void TqrFulltextExtension::RecordInserted(TqrBaseTransaction* t, int64_t refNr, const uint8_t* record) {
  // A null old image with reference 0 marks an insertion; a deletion passes them on the new side.
  CheckFulltextChange(cursor_->RecordChanged(t, nullptr, 0, record, refNr));
}

void TqrFulltextExtension::RecordUpdated(TqrBaseTransaction* t, int64_t refNr, const uint8_t* oldRecord,
                                         const uint8_t* newRecord) {
  CheckFulltextChange(cursor_->RecordChanged(t, oldRecord, refNr, newRecord, refNr));
}

void TqrFulltextExtension::RecordDeleted(TqrBaseTransaction* t, int64_t refNr, const uint8_t* record) {
  CheckFulltextChange(cursor_->RecordChanged(t, record, refNr, nullptr, 0));
}

void qrAttachNestedExtensions(TqrTableHarness& harness, TqrBaseTransaction* transaction) {
  for (const auto& nested : harness.Nested()) {
    TqrIndicesExtension* indices = TqrIndicesExtension::Attach(*nested, transaction);
    (void)TqrFulltextExtension::Attach(*nested, indices, transaction);
    qrAttachNestedExtensions(*nested, transaction);
  }
}

}  // namespace qr
