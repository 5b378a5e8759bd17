// Unnamed temporary tables: a table file only its cursors reach (the one
// that made it and its duplicates), made from a dictionary in the
// database's folder (a folder in memory's private directory) and removed when the last cursor closes (or, at the
// latest, when the folder closes).
//
// The file is named "qrtemp,PID,N.qrtmp": the comma keeps every table name
// from reaching it (no valid name holds one), the extension keeps it out
// of table listings, and the process number tells a later run which files
// a crash left behind.
#include "foundation/format.h"
#include "foundation/lock_order.h"
#include "foundation/qrllErrors.h"
#include "server/cursor/server_cursor.h"
#include "server/server_folder.h"
#include <atomic>
#include <unistd.h>

namespace qr {
namespace {

constexpr std::string_view kTempPrefix = "qrtemp,";
constexpr std::string_view kTempExtension = ".qrtmp";

std::atomic<uint64_t> gTemporaryNumber{0};

std::string ProcessTag() { return std::to_string(static_cast<long long>(::getpid())); }

}  // namespace

int32_t TqrServerTableCursor::CreateTemporary(TqrServerDatabase* database, uint32_t timeout,
                                              TqrDataDictionary& dictionary, TqrServerTableCursor*& cursor) {
  cursor = nullptr;
  TqrServerFolder* folder = database->Folder();
  TqrServerRootTable* table = nullptr;
  try {
    {
      // A folder in memory keeps them in its private directory.
      if (!folder->Storage())
        return EqrBaseException::ReturnPendingError(qrErrNotSupported,
                                                    "Temporary tables need a folder on disk");
      if (folder->IsReadOnly()) return qrErrDatabaseReadOnly;
      qrOwned<TqrServerDataDict> d(qrNewItem<TqrServerDataDict>());
      d->Assign(dictionary);
      // Small blocks: temporary tables are mostly small.
      if (TqrFilesDescriptor* files = d->GetFilesDescriptor())
        for (int32_t i = 0; i < files->Count(); ++i) files->GetFile(i)->SetBlockSize(0);
      d->CheckValid(true);
      PadlockGuard g(folder->TableListPadlock());
      table = qrMakeTemporaryTable(*folder, std::move(d));
    }
    // A failed construction leaves `cursor` null: the cursor's destruction
    // gave the table's use back (and so closed it).
    cursor = qr::create<TqrServerTableCursor>(database, false, smExclusive, omReadWrite, timeout, table);
  } catch (...) {
    return database->HandleCurrentException();
  }
  return 0;
}

int32_t TqrServerTableCursor::OpenTemporaryCopy(TqrOpenMode openMode, TqrServerTableCursor*& cursor) {
  cursor = nullptr;
  TqrServerFolder* folder = Database()->Folder();
  {
    PadlockGuard g(folder->TableListPadlock());
    ++table_->UseCount;
  }
  // An unnamed table is exclusive like the cursor that made it: no other
  // session can reach it, so the share checks would only cost.  The
  // records of a table kept in memory are shared like a file's.
  const TqrShareMode share = table_->Scope() == tsTempUnnamed ? smExclusive : smShared;
  cursor = qr::create<TqrServerTableCursor>(Database(), false, share, openMode, GetTimeout(), table_);
  return 0;
}

TqrServerRootTable* qrMakeTemporaryTable(TqrServerFolder& folder, qrOwned<TqrServerDataDict> dictionary,
                                         TqrTableScope scope) {
  qrAssertHeld(folder.TableListPadlock());
  const std::string name =
      std::string(kTempPrefix) + ProcessTag() + "," + std::to_string(gTemporaryNumber.fetch_add(1) + 1);
  qrCloseIdleRootTables(folder);
  auto* table = new TqrServerRootTable(&folder, name, name + std::string(kTempExtension), std::move(dictionary), scope);
  folder.OpenTables()[name] = table;
  ++table->UseCount;
  return table;
}

void qrRemoveStaleTemporaryTables(TqrServerFolder& folder) {
  if (folder.IsInMemory() || folder.IsReadOnly() || !folder.Storage()) return;
  std::vector<std::string> names;
  FileSystem& fs = *qrGetFileSystem();
  if (fs.ListDirectory(folder.GetPath(), &names) != 0) return;
  const std::string own = std::string(kTempPrefix) + ProcessTag() + ",";
  for (const std::string& n : names) {
    if (n.size() <= kTempPrefix.size() + kTempExtension.size() || n.compare(0, kTempPrefix.size(), kTempPrefix) != 0 ||
        n.compare(n.size() - kTempExtension.size(), kTempExtension.size(), kTempExtension) != 0)
      continue;
    // This process's own files may belong to another engine's open folder.
    if (n.compare(0, own.size(), own) == 0) continue;
    (void)fs.Remove(folder.GetPath() + n);
  }
}

}  // namespace qr
