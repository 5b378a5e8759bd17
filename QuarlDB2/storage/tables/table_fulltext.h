// The full-text indices of a harness table: the table's full-text engines
// kept in step with every record change made through the harness, after its
// ordinary indices.
//
// Owns: the full-text table engine and one cursor engine; borrows the
// harness's dictionary, block access and indices engine, which outlive it.
//
// Invariants:
//   1. After every record change each token index holds exactly the tokens
//      of the table's records; a refused change raises its code and the
//      caller must roll the transaction back.
#pragma once

#include "storage/tables/qrseFulltextEngineCursor.h"
#include "storage/tables/qrseFulltextEngineTable.h"
#include "storage/tables/table_indices.h"

namespace qr {

class TqrFulltextExtension : public TqrTableExtension {
  QR_CLASS(TqrFulltextExtension, TqrTableExtension)
 public:
  // Joins the full-text engines of the table's dictionary to it (null and
  // nothing added without a "Fulltext" descriptor).  With a transaction the
  // table is being made and the full-text storage is set up.  Attach the
  // indices first: main-index token indices live among them.
  static TqrFulltextExtension* Attach(TqrTableHarness& table, TqrIndicesExtension* indices, TqrBaseTransaction* t);
  void BeforeDestruction() override;
  TqrFulltextTableEngine& TableEngine() const { return static_cast<TqrFulltextTableEngine&>(*table_); }
  TqrFulltextCursorEngine& CursorEngine() const { return static_cast<TqrFulltextCursorEngine&>(*cursor_); }

  void RecordInserted(TqrBaseTransaction* t, int64_t refNr, const uint8_t* record) override;
  void RecordUpdated(TqrBaseTransaction* t, int64_t refNr, const uint8_t* oldRecord, const uint8_t* newRecord) override;
  void RecordDeleted(TqrBaseTransaction* t, int64_t refNr, const uint8_t* record) override;

 private:
  qrOwned<TqrBaseFulltextTableEngine> table_;
  qrOwned<TqrBaseFulltextCursorEngine> cursor_;
};

// Gives every nested table of the harness (and theirs) its indices and
// full-text extensions; a transaction makes their headers (a new table).
void qrAttachNestedExtensions(TqrTableHarness& harness, TqrBaseTransaction* transaction);

}  // namespace qr
