// Table-level maintenance of the table cursor: reordering the table's
// records physically by a key (SortRecords).
//
// The sort reads every record of the table, whatever the cursor's range
// and filters, and replaces them all in one transaction holding the table
// exclusively, so no record written meanwhile can be dropped by the
// replacement.  The indices follow the records (emptied and built
// bottom-up from the stored records, or through the harness when other
// extensions must hear of each record); BLOB numbers travel with their
// records.
#include "foundation/qrllErrors.h"
#include "server/cursor/server_cursor.h"
#include "storage/tables/table_sort.h"
#include "storage/tables/temporary_tables.h"

namespace qr {

int32_t TqrServerTableCursor::SortRecords(const TqrIndexDescriptor& key) {
  return qrObjectCall(*this, qrCursorSetting, {},
                      [&](const SessionLockHeld& inSession) { return InternalSortRecords(inSession, key); });
}

int32_t TqrServerTableCursor::InternalSortRecords(const SessionLockHeld& inSession, const TqrIndexDescriptor& key) {
  TqrServerDataDict& dictionary = Data().Dictionary();
  if (int32_t r = qrCheckSortableKey(dictionary, key)) {
    return EqrBaseException::ReturnPendingError(r, "The key cannot order the table's records");
  }
  // The run tables of a large sort; the sort releases them before it goes.
  TqrMemoryTemporaryTables runs;
  const int32_t r = RunWrite(inSession, [&](TqrBaseTransaction* t) {
    qrOwned<TqrBaseSortEngine> sort = qrCreateSortEngine(&runs, key, dictionary);
    if (int32_t e = qrPutAllRecords(Data(), t, *sort)) return e;
    return qrReplaceAllRecords(Data(), t, *sort, DataIndicesExtension());
  });
  if (r == 0) {
    PadlockGuard g(table_->EnginePadlock());
    path_->SetToBof();
  }
  return r;
}

}  // namespace qr
