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
#include "server/server_platform.h"
#include "server/server_root_table.h"
#include "storage/file_system.h"
#include "storage/path_names.h"
#include "storage/table_folder.h"
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace qr {
namespace {

constexpr std::string_view kMemoryFolderPrefix = "qrmem,";

std::atomic<uint64_t> gMemoryFolderNumber{0};

// The process number in a private directory's name; 0 when it has none.
int64_t OwnerOf(const std::string& name) {
  if (name.compare(0, kMemoryFolderPrefix.size(), kMemoryFolderPrefix) != 0) return 0;
  const std::string rest = name.substr(kMemoryFolderPrefix.size());
  const size_t comma = rest.find(',');
  if (comma == 0 || comma == std::string::npos || comma > 18) return 0;
  int64_t pid = 0;
  for (size_t i = 0; i < comma; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return 0;
    pid = pid * 10 + (rest[i] - '0');
  }
  return pid;
}

}  // namespace

std::string qrMakeMemoryFolder(const std::string& temp) {
  if (temp.empty()) return {};
  FileSystem& fs = *qrGetFileSystem();
  const std::string base = qrNormalFolder(temp);
  const std::string stem = std::string(kMemoryFolderPrefix) + std::to_string(static_cast<long long>(::getpid())) + ",";
  // A name a dead process of the same number left is passed over.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string path = qrJoinPath(base, stem + std::to_string(gMemoryFolderNumber.fetch_add(1) + 1)) + "/";
    const int e = fs.MakeDirectory(path);
    if (e == 0) return path;
    if (e != EEXIST) return {};
  }
  return {};
}

void qrRemoveMemoryFolder(const std::string& directory) {
  FileSystem& fs = *qrGetFileSystem();
  std::vector<std::string> names;
  if (fs.ListDirectory(directory, &names) == 0)
    for (const std::string& n : names) (void)fs.RemoveUnsynced(directory + n);
  (void)fs.RemoveDirectory(directory);
}

void qrRemoveStaleMemoryFolders(const std::string& temp) {
  if (temp.empty()) return;
  FileSystem& fs = *qrGetFileSystem();
  const std::string base = qrNormalFolder(temp);
  std::vector<std::string> names;
  if (fs.ListSubdirectories(base, &names) != 0) return;
  for (const std::string& n : names) {
    const int64_t owner = OwnerOf(n);
    if (owner == 0 || owner == ::getpid() || qrProcessMayBeAlive(owner)) continue;
    const std::string path = qrJoinPath(base, n) + "/";
    try {
      // A holder of the lock still serves the directory, whatever its name says.
      TqrFolderLock lock(path);
      std::vector<std::string> files;
      if (fs.ListDirectory(path, &files) == 0)
        for (const std::string& f : files)
          if (f != qrFolderLockFileName) (void)fs.RemoveUnsynced(path + f);
    } catch (...) {
      continue;
    }
    (void)fs.RemoveUnsynced(path + qrFolderLockFileName);
    (void)fs.RemoveDirectory(path);
  }
}

int32_t qrAcquireMemoryTable(TqrServerFolder& folder, TqrMemoryTableEntry& entry, TqrServerRootTable*& table) {
  qrAssertHeld(folder.TableListPadlock());
  table = nullptr;
  // The hidden table needs a writable directory: a read-only folder takes
  // no new file, and a folder in memory whose private directory could not
  // be made has none.
  if (folder.IsReadOnly() || !folder.Storage())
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
  if (entry.Busy > 0) return qrErrTableOpen;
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
