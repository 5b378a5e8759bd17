// Records of tables kept in memory.
//
// A table of scope global or database (and every table named for memory)
// keeps its definition in an entry of its folder or database; its records
// live in a hidden temporary table of the folder (the file nobody can name
// that unnamed temporary tables use), made when a cursor first needs it.
// The entry holds one use of that table, so the records stay while the
// entry does, whatever cursors come and go, and the file goes with the
// entry (or with the folder, or after a crash with the next run's cleanup).
// Every table operation that ends or replaces an entry closes its table
// first, which cursors still open refuse (`qrErrTableOpen` (10031)); a rename only
// renames the entry.
#include "foundation/lock_order.h"
#include "foundation/qrllErrors.h"
#include "server/cursor/server_cursor.h"
#include "server/server_folder.h"
#include "server/server_root_table.h"

namespace qr {

int32_t qrAcquireMemoryTable(TqrServerFolder& folder, TqrMemoryTableEntry& entry, TqrServerRootTable*& table) {
  qrAssertHeld(folder.TableListPadlock());
  table = nullptr;
  // The hidden table needs a writable directory: a folder in memory has
  // no disk, and a read-only one takes no new file.
  if (folder.IsInMemory() || folder.IsReadOnly() || !folder.Storage())
    return EqrBaseException::ReturnPendingError(qrErrNotSupported, qrMemoryTableCursorText);
  if (!entry.Store.empty()) table = qrFindRootTable(folder, entry.Store);
  if (!table) {
    qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
    d->Assign(*entry.Dictionary);
    d->CheckValid(true);
    // Shared like a table in a file: snapshot readers see it as it was.
    table = qrMakeTemporaryTable(folder, std::move(d), entry.Scope);  // the entry's use
    entry.Store = table->Name();
  }
  ++table->UseCount;
  return 0;
}

int32_t qrDropMemoryTable(TqrServerFolder& folder, TqrMemoryTableEntry& entry) {
  qrAssertHeld(folder.TableListPadlock());
  if (entry.Store.empty()) return 0;
  TqrServerRootTable* table = qrFindRootTable(folder, entry.Store);
  if (!table) {
    entry.Store.clear();
    return 0;
  }
  entry.Dictionary->Assign(table->Dictionary());
  --table->UseCount;
  if (int32_t r = qrCloseRootTableForOperation(folder, entry.Store)) {
    ++table->UseCount;
    return r;
  }
  entry.Store.clear();
  return 0;
}

void qrLetGoMemoryTable(TqrServerFolder& folder, TqrMemoryTableEntry& entry) {
  qrAssertHeld(folder.TableListPadlock());
  if (entry.Store.empty()) return;
  if (TqrServerRootTable* table = qrFindRootTable(folder, entry.Store)) --table->UseCount;
  entry.Store.clear();
  qrCloseIdleRootTables(folder);
}

TqrServerDataDict& qrMemoryTableDictionary(TqrServerFolder& folder, TqrMemoryTableEntry& entry) {
  qrAssertHeld(folder.TableListPadlock());
  if (!entry.Store.empty())
    if (TqrServerRootTable* table = qrFindRootTable(folder, entry.Store)) return table->Dictionary();
  return *entry.Dictionary;
}

void qrRenameMemoryTable(TqrServerFolder& folder, TqrMemoryTableEntry& entry, const std::string& name) {
  qrAssertHeld(folder.TableListPadlock());
  entry.Dictionary->SetBaseName(name);
  if (entry.Store.empty()) return;
  if (TqrServerRootTable* table = qrFindRootTable(folder, entry.Store)) table->Dictionary().SetBaseName(name);
}

}  // namespace qr
